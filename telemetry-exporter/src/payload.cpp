#include "korvane/telemetry/payload.hpp"

#include <fmt/format.h>

#include <cmath>

namespace korvane::telemetry {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of `s`, or, when it is ill-formed,
// the negated length of its maximal ill-formed part (at least 1).
int utf8_sequence(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    int need;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        unsigned char b = byte(i);
        if (b < lo || b > hi) return -i;
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

bool plain(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

void write_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
    }
}

// The JSON writer: one growing buffer, one pass.
class Writer {
  public:
    std::string out;

    void raw(std::string_view text) { out += text; }
    void string(std::string_view text) { write_json_string(out, text); }
    void key(std::string_view name) {
        comma();
        string(name);
        out += ':';
    }
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The next value in an array.
    void element() { comma(); }

    void member(std::string_view name, std::string_view value) {
        key(name);
        string(value);
    }
    void member_number(std::string_view name, std::int64_t value) {
        key(name);
        fmt::format_to(std::back_inserter(out), "{}", value);
    }
    void member_decimal_string(std::string_view name, std::uint64_t value) {
        key(name);
        fmt::format_to(std::back_inserter(out), "\"{}\"", value);
    }
    void member_optional(std::string_view name, const std::optional<std::string>& value) {
        if (value) member(name, *value);
    }
    void member_hex(std::string_view name, const std::vector<std::uint8_t>& bytes) {
        key(name);
        out += '"';
        for (std::uint8_t b : bytes) {
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
        out += '"';
    }
    template <typename T, typename F>
    void member_array(std::string_view name, const T& items, F&& write_item) {
        key(name);
        begin_array();
        for (const auto& item : items) {
            element();
            write_item(item);
        }
        end_array();
    }

  private:
    void open(char c) {
        out += c;
        first_ = true;
    }
    void close(char c) {
        out += c;
        first_ = false;
    }
    void comma() {
        if (!first_) out += ',';
        first_ = false;
    }
    bool first_ = true;
};

void write_double(Writer& w, double value) {
    if (!std::isfinite(value)) {
        w.raw("null");
        return;
    }
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    w.raw(text);
}

std::string base64(const std::vector<std::uint8_t>& data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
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

void write_key_value(Writer& w, const otlp::KeyValue& kv);

void write_any_value(Writer& w, const otlp::AnyValue& value) {
    w.begin_object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                w.member("stringValue", v);
            } else if constexpr (std::is_same_v<T, bool>) {
                w.key("boolValue");
                w.raw(v ? "true" : "false");
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                w.member("intValue", fmt::format("{}", v));
            } else if constexpr (std::is_same_v<T, double>) {
                w.key("doubleValue");
                write_double(w, v);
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
                w.member_number("stringValueStrindex", v.index);
            }
        },
        value.value);
    w.end_object();
}

void write_key_value(Writer& w, const otlp::KeyValue& kv) {
    w.begin_object();
    w.member("key", kv.key);
    w.key("value");
    if (kv.value) {
        write_any_value(w, *kv.value);
    } else {
        w.raw("null");
    }
    if (kv.key_strindex != 0) w.member_number("keyStrindex", kv.key_strindex);
    w.end_object();
}

void write_attributes(Writer& w, const std::vector<otlp::KeyValue>& attributes) {
    w.member_array("attributes", attributes,
                   [&](const otlp::KeyValue& kv) { write_key_value(w, kv); });
}

void write_strings(Writer& w, std::string_view name, const std::vector<std::string>& items) {
    w.member_array(name, items, [&](const std::string& s) { w.string(s); });
}

void write_resource(Writer& w, const std::optional<otlp::Resource>& resource) {
    if (!resource) {
        w.raw("null");
        return;
    }
    w.begin_object();
    write_attributes(w, resource->attributes);
    w.member_number("droppedAttributesCount", resource->dropped_attributes_count);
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
        w.raw("null");
        return;
    }
    w.begin_object();
    w.member("name", scope->name);
    w.member("version", scope->version);
    write_attributes(w, scope->attributes);
    w.member_number("droppedAttributesCount", scope->dropped_attributes_count);
    w.end_object();
}

void write_span(Writer& w, const otlp::Span& span) {
    w.begin_object();
    w.member_hex("traceId", span.trace_id);
    w.member_hex("spanId", span.span_id);
    w.member("traceState", span.trace_state);
    w.member_hex("parentSpanId", span.parent_span_id);
    w.member_number("flags", span.flags);
    w.member("name", span.name);
    w.member_number("kind", span.kind);
    w.member_decimal_string("startTimeUnixNano", span.start_time_unix_nano);
    w.member_decimal_string("endTimeUnixNano", span.end_time_unix_nano);
    write_attributes(w, span.attributes);
    w.member_number("droppedAttributesCount", span.dropped_attributes_count);
    w.member_array("events", span.events, [&](const otlp::Event& e) {
        w.begin_object();
        w.member_decimal_string("timeUnixNano", e.time_unix_nano);
        w.member("name", e.name);
        write_attributes(w, e.attributes);
        w.member_number("droppedAttributesCount", e.dropped_attributes_count);
        w.end_object();
    });
    w.member_number("droppedEventsCount", span.dropped_events_count);
    w.member_array("links", span.links, [&](const otlp::Link& l) {
        w.begin_object();
        w.member_hex("traceId", l.trace_id);
        w.member_hex("spanId", l.span_id);
        w.member("traceState", l.trace_state);
        write_attributes(w, l.attributes);
        w.member_number("droppedAttributesCount", l.dropped_attributes_count);
        w.member_number("flags", l.flags);
        w.end_object();
    });
    w.member_number("droppedLinksCount", span.dropped_links_count);
    w.key("status");
    if (span.status) {
        w.begin_object();
        w.member("message", span.status->message);
        w.member_number("code", span.status->code);
        w.end_object();
    } else {
        w.raw("null");
    }
    w.end_object();
}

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

void write_text_map(Writer& w, std::string_view name, const std::map<std::string, std::string>& m) {
    w.key(name);
    w.begin_object();
    for (const auto& [k, v] : m) w.member(k, v);
    w.end_object();
}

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
        if (d.is_physical) {
            w.key("is_physical");
            w.raw(*d.is_physical ? "true" : "false");
        }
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
    return "info";
}

bool write_log_item(Writer& w, const FaroLogItem& item) {
    auto timestamp = rfc3339(item.timestamp);
    if (!timestamp) return false;
    w.begin_object();
    w.member("message", item.message);
    w.member("level", level_text(item.level));
    w.member("timestamp", *timestamp);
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
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            write_escape(out, c);
            ++i;
            continue;
        }
        int n = utf8_sequence(text.substr(i));
        if (n > 0) {
            out.append(text.data() + i, static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
        } else {
            out += kReplacement;
            i += static_cast<std::size_t>(-n);
        }
    }
    out += '"';
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        int n = utf8_sequence(text.substr(i));
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

UtcTime UtcTime::from(std::chrono::system_clock::time_point time) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    return {secs.count(), static_cast<std::uint32_t>((since - secs).count())};
}

std::optional<std::string> rfc3339(UtcTime time) {
    constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kEnd = 253402300800;    // 10000-01-01T00:00:00Z
    if (time.unix_seconds < kFirst || time.unix_seconds >= kEnd || time.nanos > 999999999u) {
        return std::nullopt;
    }
    std::int64_t days = time.unix_seconds / 86400;
    std::int64_t rest = time.unix_seconds % 86400;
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
        std::string frac = fmt::format("{:09}", time.nanos);
        while (frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    out += 'Z';
    return out;
}

std::expected<std::string, PayloadError> serialize_payload(const FaroPayload& payload) {
    static const FaroMeta kEmptyMeta;
    Writer w;
    w.out.reserve(128);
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
            w.element();
            if (!write_log_item(w, item)) return std::unexpected(PayloadError{});
        }
        w.end_array();
    }
    w.end_object();
    return std::move(w.out);
}

}  // namespace korvane::telemetry
