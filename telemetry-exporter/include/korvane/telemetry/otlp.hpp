#pragma once
// The OTLP trace records (the trace and common messages of the OpenTelemetry protocol) that the
// exporter sends, as plain values. Ids are byte strings; an empty parent id means no parent.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::telemetry::otlp {

struct AnyValue;
struct KeyValue;

struct ArrayValue {
    std::vector<AnyValue> values;
};
struct KeyValueList {
    std::vector<KeyValue> values;
};
struct Bytes {
    std::vector<std::uint8_t> data;
};
struct StringIndex {
    std::int32_t index = 0;
};

// One member by kind; monostate is an AnyValue without a value.
struct AnyValue {
    std::variant<std::monostate, std::string, bool, std::int64_t, double, ArrayValue, KeyValueList,
                 Bytes, StringIndex>
        value;
};

struct KeyValue {
    std::string key;
    std::optional<AnyValue> value;
    std::int32_t key_strindex = 0;
};

struct EntityRef {
    std::string schema_url;
    std::string type;
    std::vector<std::string> id_keys;
    std::vector<std::string> description_keys;
};

struct Resource {
    std::vector<KeyValue> attributes;
    std::uint32_t dropped_attributes_count = 0;
    std::vector<EntityRef> entity_refs;
};

struct InstrumentationScope {
    std::string name;
    std::string version;
    std::vector<KeyValue> attributes;
    std::uint32_t dropped_attributes_count = 0;
};

struct Status {
    std::string message;
    std::int32_t code = 0;  // 0 unset, 1 ok, 2 error
};

struct Event {
    std::uint64_t time_unix_nano = 0;
    std::string name;
    std::vector<KeyValue> attributes;
    std::uint32_t dropped_attributes_count = 0;
};

struct Link {
    std::vector<std::uint8_t> trace_id;
    std::vector<std::uint8_t> span_id;
    std::string trace_state;
    std::vector<KeyValue> attributes;
    std::uint32_t dropped_attributes_count = 0;
    std::uint32_t flags = 0;
};

struct Span {
    std::vector<std::uint8_t> trace_id;
    std::vector<std::uint8_t> span_id;
    std::string trace_state;
    std::vector<std::uint8_t> parent_span_id;
    std::uint32_t flags = 0;
    std::string name;
    std::int32_t kind = 0;  // 1 internal, 2 server, 3 client, 4 producer, 5 consumer
    std::uint64_t start_time_unix_nano = 0;
    std::uint64_t end_time_unix_nano = 0;
    std::vector<KeyValue> attributes;
    std::uint32_t dropped_attributes_count = 0;
    std::vector<Event> events;
    std::uint32_t dropped_events_count = 0;
    std::vector<Link> links;
    std::uint32_t dropped_links_count = 0;
    std::optional<Status> status;
};

struct ScopeSpans {
    std::optional<InstrumentationScope> scope;
    std::vector<Span> spans;
    std::string schema_url;
};

struct ResourceSpans {
    std::optional<Resource> resource;
    std::vector<ScopeSpans> scope_spans;
    std::string schema_url;
};

}  // namespace korvane::telemetry::otlp
