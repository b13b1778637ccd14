/*
 * Writes a FaroPayload as one JSON document: the metadata, then traces in the OTLP JSON form, then
 * logs, the last two only when there are any. serialize_payload passes a single Writer down
 * through the write functions, most of which add one complete value after their caller has written
 * its key, so the order of calls is the order of the document. Absent objects become null in the
 * trace part but are left out of the metadata. A log time that rfc3339 cannot express makes the
 * whole serialization fail.
 */
#include "korvane/telemetry/payload.hpp"

#include <fmt/format.h>

#include <charconv>

#include "korvane/core/bytes.hpp"
#include "korvane/core/json.hpp"

namespace korvane::telemetry {

namespace {

// The pieces of the document that the JSON writer does not know by itself.
class Writer : public json::Writer {
  public:
    // An absent value leaves out the whole member instead of writing null, so readers can tell it
    // from an empty string.
    void member_optional(std::string_view name, const std::optional<std::string>& value) {
        if (value) member(name, *value);
    }
    // A 64-bit integer as a JSON string of decimal digits.
    template <typename T>
    void member_decimal_string(std::string_view name, T value) {
        // JSON readers that keep numbers as doubles lose exactness above 2^53, hence the quotes.
        // The longest 64-bit value takes 20 characters, and with two quotes that is 22 of the 24.
        // The range given to to_chars ends one short of the buffer, which keeps a place for the
        // closing quote.
        char buffer[24] = {'"'};
        auto [end, ec] = std::to_chars(buffer + 1, buffer + sizeof buffer - 1, value);
        *end++ = '"';
        key(name);
        raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
    }
    // Bytes as a string of two lower-case hexadecimal digits each.
    void member_hex(std::string_view name, const std::vector<std::uint8_t>& bytes) {
        // OTLP writes trace and span ids in hexadecimal, unlike other bytes, which go out as
        // base64. Hex digits need no escaping, so the text can be written raw. An empty vector
        // gives an empty string.
        std::string text = '"' + bytes::hex(bytes) + '"';
        key(name);
        raw(text);
    }
    // `write_item` has to write exactly one complete value per item. An empty container still
    // produces the member, with an empty array.
    template <typename T, typename F>
    void member_array(std::string_view name, const T& items, F&& write_item) {
        key(name);
        begin_array();
        for (const auto& item : items) write_item(item);
        end_array();
    }
};

std::string base64(const std::vector<std::uint8_t>& data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of three before multiplying: 4 bytes need (4 + 2) / 3 * 4 = 8
    // characters.
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        // Three bytes fill 24 bits, which are read back as four 6-bit indexes. Missing bytes count
        // as zero and their characters become "=": the single byte 0x4D gives indexes 19 and 16,
        // so the result is "TQ==".
        std::uint32_t n = static_cast<std::uint32_t>(data[i]) << 16;
        if (i + 1 < data.size()) n |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (i + 2 < data.size()) n |= data[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// Declared ahead because values and key-value pairs contain each other: a key-value list holds
// pairs, and each pair holds a value.
void write_key_value(Writer& w, const otlp::KeyValue& kv);

// The value becomes an object with one member whose name tells the type, such as {"intValue":"5"}.
// An alternative that no branch matches leaves an empty object. Arrays and key-value lists
// recurse, so the call depth follows the nesting of the data.
void write_any_value(Writer& w, const otlp::AnyValue& value) {
    w.begin_object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                w.member("stringValue", v);
            } else if constexpr (std::is_same_v<T, bool>) {
                w.member("boolValue", v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                w.member_decimal_string("intValue", v);
            } else if constexpr (std::is_same_v<T, double>) {
                w.member("doubleValue", v);
            } else if constexpr (std::is_same_v<T, otlp::ArrayValue>) {
                w.key("arrayValue");
                w.begin_object();
                w.member_array("values", v.values,
                               [&](const otlp::AnyValue& e) { write_any_value(w, e); });
                w.end_object();
            } else if constexpr (std::is_same_v<T, otlp::KeyValueList>) {
                w.key("kvlistValue");
                w.begin_object();
                w.member_array("values", v.values,
                               [&](const otlp::KeyValue& e) { write_key_value(w, e); });
                w.end_object();
            } else if constexpr (std::is_same_v<T, otlp::Bytes>) {
                w.member("bytesValue", base64(v.data));
            } else if constexpr (std::is_same_v<T, otlp::StringIndex>) {
                w.member("stringValueStrindex", v.index);
            }
        },
        value.value);
    w.end_object();
}

void write_key_value(Writer& w, const otlp::KeyValue& kv) {
    w.begin_object();
    w.member("key", kv.key);
    w.key("value");
    // The key is already written at this point, so a missing value needs an explicit null to keep
    // the JSON well formed.
    if (kv.value) {
        write_any_value(w, *kv.value);
    } else {
        w.null();
    }
    // Zero stands for "not set" here and is left out, whereas the dropped counts elsewhere are
    // written even when they are zero.
    if (kv.key_strindex != 0) w.member("keyStrindex", kv.key_strindex);
    w.end_object();
}

void write_attributes(Writer& w, const std::vector<otlp::KeyValue>& attributes) {
    w.member_array("attributes", attributes,
                   [&](const otlp::KeyValue& kv) { write_key_value(w, kv); });
}

void write_strings(Writer& w, std::string_view name, const std::vector<std::string>& items) {
    w.member_array(name, items, [&](const std::string& s) { w.value(s); });
}

void write_resource(Writer& w, const std::optional<otlp::Resource>& resource) {
    // The caller has written the key before it calls, so returning without a value would corrupt
    // the document.
    if (!resource) {
        w.null();
        return;
    }
    w.begin_object();
    write_attributes(w, resource->attributes);
    w.member("droppedAttributesCount", resource->dropped_attributes_count);
    w.member_array("entityRefs", resource->entity_refs, [&](const otlp::EntityRef& e) {
        w.begin_object();
        w.member("schemaUrl", e.schema_url);
        w.member("type", e.type);
        write_strings(w, "idKeys", e.id_keys);
        write_strings(w, "descriptionKeys", e.description_keys);
        w.end_object();
    });
    w.end_object();
}

void write_scope(Writer& w, const std::optional<otlp::InstrumentationScope>& scope) {
    if (!scope) {
        w.null();
        return;
    }
    w.begin_object();
    w.member("name", scope->name);
    w.member("version", scope->version);
    write_attributes(w, scope->attributes);
    w.member("droppedAttributesCount", scope->dropped_attributes_count);
    w.end_object();
}

// Every field is written, including empty and zero ones. A span whose parent id is empty gets
// "parentSpanId":"". The times are decimal strings because present-day nanosecond counts, around
// 10^18, lie far above 2^53.
void write_span(Writer& w, const otlp::Span& span) {
    w.begin_object();
    w.member_hex("traceId", span.trace_id);
    w.member_hex("spanId", span.span_id);
    w.member("traceState", span.trace_state);
    w.member_hex("parentSpanId", span.parent_span_id);
    w.member("flags", span.flags);
    w.member("name", span.name);
    w.member("kind", span.kind);
    w.member_decimal_string("startTimeUnixNano", span.start_time_unix_nano);
    w.member_decimal_string("endTimeUnixNano", span.end_time_unix_nano);
    write_attributes(w, span.attributes);
    w.member("droppedAttributesCount", span.dropped_attributes_count);
    w.member_array("events", span.events, [&](const otlp::Event& e) {
        w.begin_object();
        w.member_decimal_string("timeUnixNano", e.time_unix_nano);
        w.member("name", e.name);
        write_attributes(w, e.attributes);
        w.member("droppedAttributesCount", e.dropped_attributes_count);
        w.end_object();
    });
    w.member("droppedEventsCount", span.dropped_events_count);
    w.member_array("links", span.links, [&](const otlp::Link& l) {
        w.begin_object();
        w.member_hex("traceId", l.trace_id);
        w.member_hex("spanId", l.span_id);
        w.member("traceState", l.trace_state);
        write_attributes(w, l.attributes);
        w.member("droppedAttributesCount", l.dropped_attributes_count);
        w.member("flags", l.flags);
        w.end_object();
    });
    w.member("droppedLinksCount", span.dropped_links_count);
    w.key("status");
    if (span.status) {
        w.begin_object();
        w.member("message", span.status->message);
        w.member("code", span.status->code);
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
}

// Spans are nested in three levels: resource, then scope, then the spans themselves. The schema
// URL appears at both outer levels, since a scope can follow another schema than its resource.
void write_resource_spans(Writer& w, const otlp::ResourceSpans& rs) {
    w.begin_object();
    w.key("resource");
    write_resource(w, rs.resource);
    w.member_array("scopeSpans", rs.scope_spans, [&](const otlp::ScopeSpans& ss) {
        w.begin_object();
        w.key("scope");
        write_scope(w, ss.scope);
        w.member_array("spans", ss.spans, [&](const otlp::Span& s) { write_span(w, s); });
        w.member("schemaUrl", ss.schema_url);
        w.end_object();
    });
    w.member("schemaUrl", rs.schema_url);
    w.end_object();
}

// std::map iterates in key order, so equal maps give identical text. An empty map is written as
// {}; callers that want it left out must check first.
void write_text_map(Writer& w, std::string_view name, const std::map<std::string, std::string>& m) {
    w.key(name);
    w.begin_object();
    for (const auto& [k, v] : m) w.member(k, v);
    w.end_object();
}

// The sdk, app and session objects are written even when their fields are blank, while page, os
// and device appear only when set. Member names are part of the wire format and differ in style,
// with gitHash in app but build_id in os, so they should not be unified.
void write_meta(Writer& w, const FaroMeta& meta) {
    w.begin_object();
    w.key("sdk");
    w.begin_object();
    w.member("name", meta.sdk.name);
    w.member("version", meta.sdk.version);
    if (!meta.sdk.integrations.empty()) {
        w.member_array("integrations", meta.sdk.integrations, [&](const FaroIntegration& i) {
            w.begin_object();
            w.member("name", i.name);
            w.member("version", i.version);
            w.end_object();
        });
    }
    w.end_object();

    w.key("app");
    w.begin_object();
    w.member("name", meta.app.name);
    w.member("version", meta.app.version);
    w.member("environment", meta.app.environment);
    w.member_optional("namespace", meta.app.app_namespace);
    w.member_optional("release", meta.app.release);
    w.member_optional("gitHash", meta.app.git_hash);
    w.member_optional("bundleId", meta.app.bundle_id);
    w.member_optional("installationId", meta.app.installation_id);
    w.end_object();

    w.key("session");
    w.begin_object();
    w.member("id", meta.session.id);
    if (!meta.session.attributes.empty()) write_text_map(w, "attributes", meta.session.attributes);
    w.end_object();

    if (meta.page) {
        w.key("page");
        w.begin_object();
        w.member("url", meta.page->url);
        w.end_object();
    }
    if (meta.os) {
        w.key("os");
        w.begin_object();
        w.member("name", meta.os->name);
        w.member("version", meta.os->version);
        w.member_optional("build_id", meta.os->build_id);
        w.member_optional("detail", meta.os->detail);
        w.end_object();
    }
    if (meta.device) {
        const FaroDevice& d = *meta.device;
        w.key("device");
        w.begin_object();
        w.member_optional("manufacturer", d.manufacturer);
        w.member_optional("model_identifier", d.model_identifier);
        w.member_optional("model_name", d.model_name);
        w.member_optional("brand", d.brand);
        // Tests whether a value is present, not what it is, so a known false is still written.
        if (d.is_physical) w.member("is_physical", *d.is_physical);
        w.member_optional("type", d.type);
        w.end_object();
    }
    w.end_object();
}

std::string_view level_text(FaroLogLevel level) {
    switch (level) {
        case FaroLogLevel::Trace:
            return "trace";
        case FaroLogLevel::Debug:
            return "debug";
        case FaroLogLevel::Info:
            return "info";
        case FaroLogLevel::Warning:
            return "warning";
        case FaroLogLevel::Error:
            return "error";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so
    // compilers that check for it can point out a new level that lacks a case.
    return "info";
}

bool write_log_item(Writer& w, const FaroLogItem& item) {
    // The time is formatted before anything is written, so a false result leaves the writer as it
    // was.
    auto timestamp = rfc3339(item.timestamp);
    if (!timestamp) return false;
    w.begin_object();
    w.member("message", item.message);
    w.member("level", level_text(item.level));
    w.member("timestamp", *timestamp);
    // The context is written even when it is empty, unlike the trace, which is left out.
    write_text_map(w, "context", item.context);
    if (item.trace) {
        w.key("trace");
        w.begin_object();
        w.member("trace_id", item.trace->trace_id);
        w.member("span_id", item.trace->span_id);
        w.end_object();
    }
    w.end_object();
    return true;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves the origin to 0000-03-01. With years that start in March the leap day comes last, so
    // month lengths do not depend on leap years. Day 0 becomes 719468 and ends as 1970-01-01.
    z += 719468;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative values are
    // shifted first to round down: -1 gives era -1. In rfc3339 this matters for January and
    // February of year 0, where z runs from -60 to -1.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. For day 0, doe is 135080, and (135080 - 92 +
    // 3 - 0) / 365 gives year 369 of era 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months from March on have 153 days, which gives the month without a table; mp 0 is
    // March and 11 is February. For day 0, doy is 306, so mp is 10, d is 1 and m is 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil year: 369
    // + 1600 + 1 = 1970.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

UtcTime UtcTime::from(std::chrono::system_clock::time_point time) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    // Rounding down rather than toward zero keeps the nanoseconds non-negative: half a second
    // before 1970 becomes -1 seconds and 500000000 nanoseconds.
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    return {secs.count(), static_cast<std::uint32_t>((since - secs).count())};
}

std::optional<std::string> rfc3339(UtcTime time) {
    constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kEnd = 253402300800;    // 10000-01-01T00:00:00Z
    // The format has exactly four year digits, so only years 0000 to 9999 are accepted; kEnd
    // itself is already out of range.
    if (time.unix_seconds < kFirst || time.unix_seconds >= kEnd || time.nanos > 999999999u) {
        return std::nullopt;
    }
    std::int64_t days = time.unix_seconds / 86400;
    std::int64_t rest = time.unix_seconds % 86400;
    // Division truncates toward zero, so times before 1970 can leave a negative rest. Second -1
    // gives day 0 and rest -1, corrected to day -1 and 86399, which is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year;
    unsigned month;
    unsigned day;
    civil_from_days(days, year, month, day);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day,
                                  rest / 3600, rest / 60 % 60, rest % 60);
    if (time.nanos != 0) {
        // The zero padding sets the place value and trailing zeros are then cut: 500000000 becomes
        // .5 and 1000 becomes .000001. The cutting stops in time because a non-zero count has a
        // non-zero digit.
        std::string frac = fmt::format("{:09}", time.nanos);
        while (frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    out += 'Z';
    return out;
}

std::expected<std::string, PayloadError> serialize_payload(const FaroPayload& payload) {
    // Stands in when the payload has no metadata, so the document still has its "meta" object.
    static const FaroMeta kEmptyMeta;
    Writer w;
    w.reserve(128);
    w.begin_object();
    w.key("meta");
    write_meta(w, payload.meta != nullptr ? *payload.meta : kEmptyMeta);
    if (!payload.traces.empty()) {
        w.key("traces");
        w.begin_object();
        w.member_array("resourceSpans", payload.traces,
                       [&](const otlp::ResourceSpans& rs) { write_resource_spans(w, rs); });
        w.end_object();
    }
    if (!payload.logs.empty()) {
        w.key("logs");
        w.begin_array();
        for (const FaroLogItem& item : payload.logs) {
            // What has been written so far is discarded with the writer; a document is returned
            // whole or not at all.
            if (!write_log_item(w, item)) return std::unexpected(PayloadError{});
        }
        w.end_array();
    }
    w.end_object();
    return w.take();
}

}  // namespace korvane::telemetry
