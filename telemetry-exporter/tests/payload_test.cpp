#include "korvane/telemetry/payload.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "korvane/core/json.hpp"
#include "korvane/telemetry/span_conversion.hpp"

namespace tel = korvane::telemetry;
namespace otlp = korvane::telemetry::otlp;
namespace json = korvane::json;

namespace {

constexpr std::int64_t k20240305T070809 = 1709622489;

std::string serialized(const tel::FaroPayload& payload) {
    auto text = tel::serialize_payload(payload);
    EXPECT_TRUE(text.has_value());
    if (!text) return {};
    auto parsed = json::parse(*text);
    EXPECT_TRUE(parsed.has_value()) << "not JSON: " << (parsed ? "" : parsed.error().text());
    return *text;
}

// Every optional member of the meta present.
tel::FaroMeta full_meta() {
    tel::FaroMeta m;
    m.sdk = {"korvane-app", "0.4.3", {{"web", "1.0"}}};
    m.app = {"Korvane", "0.4.3",  "production", "ns",
             "r1",      "abc123", "bundle",     "0123456789abcdef0123456789abcdef"};
    m.session = {"00000000000000ff", {{"b", "2"}, {"a", "1"}}};
    m.page = tel::FaroPage{"app://main"};
    m.os = tel::FaroOs{"Linux", "6.1.0", "42", "desktop"};
    m.device = tel::FaroDevice{"Maker", "M1", "Model One", "Brand", true, "desktop"};
    return m;
}

// The meta that start-up builds: only installationId and os of the optional members.
tel::FaroMeta startup_meta() {
    tel::FaroMeta m;
    m.sdk = {"korvane-app", "0.4.3", {}};
    m.app.name = "Korvane";
    m.app.version = "0.4.3";
    m.app.environment = "production";
    m.app.installation_id = "0123456789abcdef0123456789abcdef";
    m.session.id = "00000000000000ff";
    m.os = tel::FaroOs{"Windows", "10.0.19045", std::nullopt, std::nullopt};
    return m;
}

TEST(Payload, LogDocumentByteForByte) {
    tel::FaroMeta meta = full_meta();
    std::vector<tel::FaroLogItem> logs(3);
    logs[0] = {"App started",
               tel::FaroLogLevel::Info,
               {k20240305T070809, 0},
               {{"target", "korvane_gui"}, {"os", "linux"}},
               tel::FaroTrace{"000102030405060708090a0b0c0d0e0f", "0001020304050607"}};
    logs[1] = {"say \"hi\"\\\n\t\x01",
               tel::FaroLogLevel::Warning,
               {k20240305T070809, 500000000},
               {},
               std::nullopt};
    logs[2] = {"Gone", tel::FaroLogLevel::Error, {k20240305T070809, 5}, {{"k", "v"}}, std::nullopt};

    const std::string expected =
        R"({"meta":{"sdk":{"name":"korvane-app","version":"0.4.3","integrations":[{"name":"web","version":"1.0"}]},)"
        R"("app":{"name":"Korvane","version":"0.4.3","environment":"production","namespace":"ns","release":"r1",)"
        R"("gitHash":"abc123","bundleId":"bundle","installationId":"0123456789abcdef0123456789abcdef"},)"
        R"("session":{"id":"00000000000000ff","attributes":{"a":"1","b":"2"}},"page":{"url":"app://main"},)"
        R"("os":{"name":"Linux","version":"6.1.0","build_id":"42","detail":"desktop"},)"
        R"("device":{"manufacturer":"Maker","model_identifier":"M1","model_name":"Model One","brand":"Brand",)"
        R"("is_physical":true,"type":"desktop"}},)"
        R"("logs":[{"message":"App started","level":"info","timestamp":"2024-03-05T07:08:09Z",)"
        R"("context":{"os":"linux","target":"korvane_gui"},)"
        R"("trace":{"trace_id":"000102030405060708090a0b0c0d0e0f","span_id":"0001020304050607"}},)"
        R"({"message":"say \"hi\"\\\n\t\u0001","level":"warning","timestamp":"2024-03-05T07:08:09.5Z","context":{}},)"
        R"({"message":"Gone","level":"error","timestamp":"2024-03-05T07:08:09.000000005Z","context":{"k":"v"}}]})";
    EXPECT_EQ(serialized({{}, logs, &meta}), expected);
}

TEST(Payload, TracesDocumentByteForByte) {
    tel::FaroMeta meta = startup_meta();
    tel::ExportResource resource =
        tel::convert_resource(tel::Resource({{"service.name", std::string("korvane-app")},
                                             {"n", std::int64_t{-7}},
                                             {"one", 1.0},
                                             {"half", 1.5},
                                             {"inf", std::numeric_limits<double>::infinity()}}));
    tel::FinishedSpan span;
    span.context.trace_id[15] = 1;
    span.context.span_id[7] = 2;
    span.context.trace_flags = 1;
    span.name = "firmware_update";
    span.start_time = std::chrono::system_clock::time_point(std::chrono::seconds(1));
    span.end_time = span.start_time + std::chrono::nanoseconds(2500);
    span.attributes = {{"device", std::string("3f2a")}, {"steps", std::vector<std::int64_t>{1, 2}}};
    span.events.push_back({"Writing", span.start_time, {{"ok", true}}, 0});
    span.scope =
        std::make_shared<tel::InstrumentationScope>(tel::InstrumentationScope{"korvane-app"});
    std::vector<tel::FinishedSpan> batch;
    batch.push_back(std::move(span));
    auto traces = tel::group_spans(std::move(batch), resource);

    const std::string expected =
        R"({"meta":{"sdk":{"name":"korvane-app","version":"0.4.3"},)"
        R"("app":{"name":"Korvane","version":"0.4.3","environment":"production",)"
        R"("installationId":"0123456789abcdef0123456789abcdef"},"session":{"id":"00000000000000ff"},)"
        R"("os":{"name":"Windows","version":"10.0.19045"}},)"
        R"("traces":{"resourceSpans":[{"resource":{"attributes":[)"
        R"({"key":"service.name","value":{"stringValue":"korvane-app"}},)"
        R"({"key":"n","value":{"intValue":"-7"}},{"key":"one","value":{"doubleValue":1.0}},)"
        R"({"key":"half","value":{"doubleValue":1.5}},{"key":"inf","value":{"doubleValue":null}}],)"
        R"("droppedAttributesCount":0,"entityRefs":[]},)"
        R"("scopeSpans":[{"scope":{"name":"korvane-app","version":"","attributes":[],"droppedAttributesCount":0},)"
        R"("spans":[{"traceId":"00000000000000000000000000000001","spanId":"0000000000000002","traceState":"",)"
        R"("parentSpanId":"","flags":257,"name":"firmware_update","kind":1,)"
        R"("startTimeUnixNano":"1000000000","endTimeUnixNano":"1000002500",)"
        R"("attributes":[{"key":"device","value":{"stringValue":"3f2a"}},)"
        R"({"key":"steps","value":{"arrayValue":{"values":[{"intValue":"1"},{"intValue":"2"}]}}}],)"
        R"("droppedAttributesCount":0,"events":[{"timeUnixNano":"1000000000","name":"Writing",)"
        R"("attributes":[{"key":"ok","value":{"boolValue":true}}],"droppedAttributesCount":0}],)"
        R"("droppedEventsCount":0,"links":[],"droppedLinksCount":0,"status":{"message":"","code":0}}],)"
        R"("schemaUrl":""}],"schemaUrl":""}]}})";
    EXPECT_EQ(serialized({traces, {}, &meta}), expected);
}

TEST(Payload, OtlpWriterParticulars) {
    // The value kinds the conversion never makes, absent messages, and keyStrindex.
    otlp::ResourceSpans rs;
    otlp::ScopeSpans ss;
    otlp::Span s;
    s.status = std::nullopt;
    s.links.push_back({{0xab}, {0xcd}, "k=v", {}, 0, 0x300});
    otlp::KeyValueList kv;
    kv.values.push_back({"inner", otlp::AnyValue{std::int64_t{3}}, 0});
    s.attributes = {{"none", std::nullopt, 0},
                    {"empty", otlp::AnyValue{}, 0},
                    {"raw", otlp::AnyValue{otlp::Bytes{{'M', 'a'}}}, 0},
                    {"map", otlp::AnyValue{kv}, 0},
                    {"idx", otlp::AnyValue{otlp::StringIndex{4}}, 7},
                    {"big", otlp::AnyValue{1e300}, 0},
                    {"tiny", otlp::AnyValue{-2.5e-10}, 0}};
    ss.spans.push_back(s);
    rs.scope_spans.push_back(ss);
    rs.resource = otlp::Resource{{}, 0, {{"u", "t", {"a"}, {}}}};
    tel::FaroMeta meta;
    meta.device = tel::FaroDevice{};
    std::vector<otlp::ResourceSpans> traces = {rs};
    const std::string text = serialized({traces, {}, &meta});
    for (
        std::string_view part :
        {R"("device":{})", R"("scope":null)", R"("status":null)", R"({"key":"none","value":null})",
         R"({"key":"empty","value":{}})", R"({"key":"raw","value":{"bytesValue":"TWE="}})",
         R"({"key":"map","value":{"kvlistValue":{"values":[{"key":"inner","value":{"intValue":"3"}}]}}})",
         R"({"key":"idx","value":{"stringValueStrindex":4},"keyStrindex":7})",
         R"({"key":"big","value":{"doubleValue":1e+300}})",
         R"({"key":"tiny","value":{"doubleValue":-2.5e-10}})",
         R"("entityRefs":[{"schemaUrl":"u","type":"t","idKeys":["a"],"descriptionKeys":[]}])",
         R"("links":[{"traceId":"ab","spanId":"cd","traceState":"k=v","attributes":[],"droppedAttributesCount":0,"flags":768}])"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\nin " << text;
    }
    EXPECT_EQ(text.find("\"logs\""), std::string::npos);
}

TEST(Payload, InvalidUtf8IsReplacedSoTheDocumentStaysJson) {
    tel::FaroMeta meta;
    std::vector<tel::FaroLogItem> logs = {
        {"bad \xFF", tel::FaroLogLevel::Info, {0, 0}, {{"field\xC3", "v\xE2\x82"}}, std::nullopt}};
    auto text = tel::serialize_payload({{}, logs, &meta});
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(json::parse(*text).has_value()) << *text;
    EXPECT_NE(text->find("\"message\":\"bad \xEF\xBF\xBD\""), std::string::npos) << *text;
}

TEST(Payload, TimestampsOutsideYearsZeroTo9999FailTheDocument) {
    EXPECT_EQ(tel::rfc3339({-62167219200, 0}), "0000-01-01T00:00:00Z");
    EXPECT_EQ(tel::rfc3339({253402300799, 999999999}), "9999-12-31T23:59:59.999999999Z");
    EXPECT_EQ(tel::rfc3339({-1, 0}), "1969-12-31T23:59:59Z");
    EXPECT_FALSE(tel::rfc3339({-62167219201, 0}).has_value());
    EXPECT_FALSE(tel::rfc3339({253402300800, 0}).has_value());

    tel::FaroMeta meta;
    std::vector<tel::FaroLogItem> logs = {
        {"late", tel::FaroLogLevel::Info, {253402300800, 0}, {}, {}}};
    EXPECT_FALSE(tel::serialize_payload({{}, logs, &meta}).has_value());
}

}  // namespace
