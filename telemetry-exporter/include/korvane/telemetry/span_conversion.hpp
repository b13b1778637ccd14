#pragma once
// One batch of finished spans becomes exactly one OTLP ResourceSpans, stamped with the
// exporter's stored resource; spans are grouped by their instrumentation scope.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvane/telemetry/otlp.hpp"
#include "korvane/telemetry/sdk.hpp"

namespace korvane::telemetry {

// What every batch is stamped with: the resource's attributes in the order the resource yields
// them, and its schema URL.
struct ExportResource {
    std::vector<otlp::KeyValue> attributes;
    std::optional<std::string> schema_url;
};

ExportResource convert_resource(const Resource& resource);
otlp::InstrumentationScope convert_scope(const InstrumentationScope& scope);
otlp::Span convert_span(FinishedSpan span);
std::vector<otlp::Event> convert_event(std::vector<SpanEvent> events);
otlp::Link convert_link(SpanLink link);
// Consumes the list; pass a copy to keep it (the result is the same).
std::vector<otlp::KeyValue> convert_attributes(Attributes attributes);
otlp::AnyValue to_any_value(AttributeValue value);

// Nanoseconds since 1970-01-01T00:00:00Z in wrapping unsigned arithmetic; 0 before 1970.
std::uint64_t unix_nanos(WallTime time);

// Exactly one record; the groups come out in no defined order.
std::vector<otlp::ResourceSpans> group_spans(std::vector<FinishedSpan> batch,
                                             const ExportResource& resource);

}  // namespace korvane::telemetry
