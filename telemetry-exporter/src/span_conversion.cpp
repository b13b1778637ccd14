#include "korvane/telemetry/span_conversion.hpp"

#include <unordered_map>

namespace korvane::telemetry {

namespace {

template <std::size_t N>
std::vector<std::uint8_t> id_bytes(const std::array<std::uint8_t, N>& id) {
    return {id.begin(), id.end()};
}

std::string trace_state_text(const std::vector<TraceStateEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += ',';
        out += e.key;
        out += '=';
        out += e.value;
    }
    return out;
}

constexpr std::uint32_t kParentKnown = 0x100;
constexpr std::uint32_t kParentRemote = 0x200;

std::uint32_t span_flags(std::uint8_t trace_flags, bool remote) {
    return trace_flags | kParentKnown | (remote ? kParentRemote : 0u);
}

std::int32_t kind_number(SpanKind kind) {
    switch (kind) {
        case SpanKind::Client:
            return 3;
        case SpanKind::Server:
            return 2;
        case SpanKind::Producer:
            return 4;
        case SpanKind::Consumer:
            return 5;
        case SpanKind::Internal:
            return 1;
    }
    return 1;
}

otlp::Status convert_status(SpanStatus status) {
    switch (status.code) {
        case SpanStatus::Code::Unset:
            return {"", 0};
        case SpanStatus::Code::Ok:
            return {"", 1};
        case SpanStatus::Code::Error:
            return {std::move(status.description), 2};
    }
    return {"", 0};
}

// The grouping table's key: a scope inside one of the batch's spans, compared by value.
struct ScopeKey {
    const InstrumentationScope* scope;
    bool operator==(const ScopeKey& other) const { return same_scope(*scope, *other.scope); }
};
struct ScopeKeyHash {
    std::size_t operator()(const ScopeKey& key) const { return scope_hash(*key.scope); }
};

const InstrumentationScope& no_scope() {
    static const InstrumentationScope empty;
    return empty;
}

}  // namespace

std::uint64_t unix_nanos(WallTime time) {
    auto since = time.time_since_epoch();
    if (since.count() < 0) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000000000ull +
           static_cast<std::uint64_t>(nanos.count());
}

otlp::AnyValue to_any_value(AttributeValue value) {
    otlp::AnyValue out;
    std::visit(
        [&](auto&& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                          std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
                out.value = std::move(v);
            } else {
                otlp::ArrayValue array;
                array.values.reserve(v.size());
                for (auto&& e : v) {
                    otlp::AnyValue element;
                    element.value = static_cast<typename T::value_type>(e);
                    array.values.push_back(std::move(element));
                }
                out.value = std::move(array);
            }
        },
        std::move(value));
    return out;
}

std::vector<otlp::KeyValue> convert_attributes(Attributes attributes) {
    std::vector<otlp::KeyValue> out;
    out.reserve(attributes.size());
    for (auto& a : attributes) {
        out.push_back({std::move(a.key), to_any_value(std::move(a.value)), 0});
    }
    return out;
}

ExportResource convert_resource(const Resource& resource) {
    return {convert_attributes(resource.attributes()), resource.schema_url()};
}

otlp::InstrumentationScope convert_scope(const InstrumentationScope& scope) {
    return {scope.name, scope.version.value_or(""), convert_attributes(scope.attributes), 0};
}

std::vector<otlp::Event> convert_event(std::vector<SpanEvent> events) {
    std::vector<otlp::Event> out;
    out.reserve(events.size());
    for (auto& e : events) {
        out.push_back({unix_nanos(e.time), std::move(e.name),
                       convert_attributes(std::move(e.attributes)), e.dropped_attributes_count});
    }
    return out;
}

otlp::Link convert_link(SpanLink link) {
    return {id_bytes(link.context.trace_id),
            id_bytes(link.context.span_id),
            trace_state_text(link.context.trace_state),
            convert_attributes(std::move(link.attributes)),
            link.dropped_attributes_count,
            span_flags(link.context.trace_flags, link.context.remote)};
}

otlp::Span convert_span(FinishedSpan span) {
    otlp::Span out;
    out.trace_id = id_bytes(span.context.trace_id);
    out.span_id = id_bytes(span.context.span_id);
    out.trace_state = trace_state_text(span.context.trace_state);
    if (!is_zero(span.parent_span_id)) out.parent_span_id = id_bytes(span.parent_span_id);
    out.flags = span_flags(span.context.trace_flags, span.parent_is_remote);
    out.name = std::move(span.name);
    out.kind = kind_number(span.kind);
    out.start_time_unix_nano = unix_nanos(span.start_time);
    out.end_time_unix_nano = unix_nanos(span.end_time);
    out.attributes = convert_attributes(std::move(span.attributes));
    out.dropped_attributes_count = span.dropped_attributes_count;
    out.events = convert_event(std::move(span.events));
    out.dropped_events_count = span.dropped_events_count;
    out.links.reserve(span.links.size());
    for (auto& l : span.links) out.links.push_back(convert_link(std::move(l)));
    out.dropped_links_count = span.dropped_links_count;
    out.status = convert_status(std::move(span.status));
    return out;
}

std::vector<otlp::ResourceSpans> group_spans(std::vector<FinishedSpan> batch,
                                             const ExportResource& resource) {
    std::unordered_map<ScopeKey, std::vector<FinishedSpan*>, ScopeKeyHash> groups;
    for (auto& span : batch) {
        const InstrumentationScope* scope = span.scope ? span.scope.get() : &no_scope();
        groups[ScopeKey{scope}].push_back(&span);
    }

    otlp::ResourceSpans out;
    out.resource = otlp::Resource{resource.attributes, 0, {}};
    out.schema_url = resource.schema_url.value_or("");
    out.scope_spans.reserve(groups.size());
    for (auto& [key, spans] : groups) {
        otlp::ScopeSpans group;
        group.scope = convert_scope(*key.scope);
        group.schema_url = key.scope->schema_url.value_or("");
        // The key's scope lives in the group's first span: it is not read after this point.
        group.spans.reserve(spans.size());
        for (FinishedSpan* span : spans) group.spans.push_back(convert_span(std::move(*span)));
        out.scope_spans.push_back(std::move(group));
    }
    std::vector<otlp::ResourceSpans> result;
    result.push_back(std::move(out));
    return result;
}

}  // namespace korvane::telemetry
