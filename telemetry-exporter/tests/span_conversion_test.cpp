#include "korvane/telemetry/span_conversion.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace tel = korvane::telemetry;
namespace otlp = korvane::telemetry::otlp;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<const tel::InstrumentationScope> scope(std::string name,
                                                       std::optional<std::string> version = {},
                                                       tel::Attributes attributes = {},
                                                       std::optional<std::string> schema = {}) {
    return std::make_shared<tel::InstrumentationScope>(tel::InstrumentationScope{
        std::move(name), std::move(version), std::move(schema), std::move(attributes)});
}

tel::FinishedSpan span(std::string name, std::shared_ptr<const tel::InstrumentationScope> s) {
    tel::FinishedSpan out;
    out.name = std::move(name);
    out.scope = std::move(s);
    out.context.trace_id[15] = 1;
    out.context.span_id[7] = 2;
    return out;
}

std::vector<std::string> names(const otlp::ScopeSpans& group) {
    std::vector<std::string> out;
    for (const auto& s : group.spans) out.push_back(s.name);
    return out;
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(GroupSpans, AnEmptyBatchGivesOneRecordStampedWithTheResource) {
    tel::Resource resource({{"service.name", std::string("korvane-app")}}, "https://schema/r");
    auto out = tel::group_spans({}, tel::convert_resource(resource));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].resource.has_value());
    ASSERT_EQ(out[0].resource->attributes.size(), 1u);
    EXPECT_EQ(out[0].resource->attributes[0].key, "service.name");
    EXPECT_EQ(out[0].schema_url, "https://schema/r");
    EXPECT_TRUE(out[0].scope_spans.empty());

    auto unset = tel::group_spans({}, tel::ExportResource{});
    EXPECT_TRUE(unset[0].resource->attributes.empty());
    EXPECT_EQ(unset[0].schema_url, "");
}

TEST(GroupSpans, SpansAreGroupedByScopeValueInBatchOrder) {
    auto a = scope("a");
    auto b = scope("b");
    std::vector<tel::FinishedSpan> batch;
    for (auto [n, s] : {std::pair{"1", a}, {"2", b}, {"3", a}, {"4", b}, {"5", scope("a")}}) {
        batch.push_back(span(n, s));
    }
    auto out = tel::group_spans(std::move(batch), {});
    ASSERT_EQ(out[0].scope_spans.size(), 2u);
    for (const auto& group : out[0].scope_spans) {
        if (group.scope->name == "a") {
            EXPECT_EQ(names(group), (std::vector<std::string>{"1", "3", "5"}));
        } else {
            EXPECT_EQ(names(group), (std::vector<std::string>{"2", "4"}));
        }
    }
}

TEST(GroupSpans, ScopeIdentity) {
    struct Case {
        std::shared_ptr<const tel::InstrumentationScope> first;
        std::shared_ptr<const tel::InstrumentationScope> second;
        std::size_t groups;
    };
    const tel::Attributes xy = {{"x", std::int64_t{1}}, {"y", true}};
    const tel::Attributes yx = {{"y", true}, {"x", std::int64_t{1}}};
    const std::vector<Case> cases = {
        {scope("s", "1", xy), scope("s", "1", yx), 1},  // attribute order does not matter
        {scope("s", "1"), scope("s", "2"), 2},
        {scope("s"), scope("s", ""), 2},  // no version differs from the empty one
        {scope("s", {}, {}, "u"), scope("s", {}, {}, std::nullopt), 2},
        {scope("s", {}, xy), scope("s", {}, {{"x", std::int64_t{2}}, {"y", true}}), 2},
    };
    for (const auto& c : cases) {
        std::vector<tel::FinishedSpan> batch;
        batch.push_back(span("1", c.first));
        batch.push_back(span("2", c.second));
        EXPECT_EQ(tel::group_spans(std::move(batch), {})[0].scope_spans.size(), c.groups);
    }
}

TEST(GroupSpans, SchemaUrlsOfScopeAndResourceStayApart) {
    std::vector<tel::FinishedSpan> batch;
    batch.push_back(span("1", scope("with", {}, {}, "https://schema/scope")));
    batch.push_back(span("2", scope("without")));
    auto out = tel::group_spans(std::move(batch), {{}, "https://schema/resource"});
    EXPECT_EQ(out[0].schema_url, "https://schema/resource");
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& g : out[0].scope_spans) seen.emplace(g.scope->name, g.schema_url);
    EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{{"with", "https://schema/scope"},
                                                                   {"without", ""}}));
}

TEST(ConvertSpan, IdsFlagsAndTraceState) {
    tel::FinishedSpan root = span("root", scope("s"));
    root.context.trace_flags = 0x01;
    root.context.trace_state = {{"a", "1"}, {"b", "2"}};
    otlp::Span r = tel::convert_span(root);
    EXPECT_EQ(r.trace_id, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(r.span_id, bytes({0, 0, 0, 0, 0, 0, 0, 2}));
    EXPECT_TRUE(r.parent_span_id.empty());
    EXPECT_EQ(r.flags, 0x101u);
    EXPECT_EQ(r.trace_state, "a=1,b=2");

    tel::FinishedSpan child = root;
    child.context.trace_state.clear();
    child.parent_span_id = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    child.parent_is_remote = true;
    tel::SpanLink link;
    link.context.remote = true;
    child.links.push_back(link);
    otlp::Span c = tel::convert_span(child);
    EXPECT_EQ(c.parent_span_id, bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(c.flags, 0x301u);
    EXPECT_EQ(c.trace_state, "");
    ASSERT_EQ(c.links.size(), 1u);
    EXPECT_EQ(c.links[0].flags, 0x300u);
}

TEST(ConvertSpan, TimesKindsStatusesAndCounts) {
    using std::chrono::system_clock;
    tel::FinishedSpan s = span("s", scope("s"));
    s.start_time = system_clock::time_point(-1s);
    s.end_time = system_clock::time_point(1s);
    s.kind = tel::SpanKind::Client;
    s.status = {tel::SpanStatus::Code::Error, "it broke"};
    s.dropped_events_count = 3;
    s.dropped_links_count = 2;
    otlp::Span o = tel::convert_span(s);
    EXPECT_EQ(o.start_time_unix_nano, 0u);
    EXPECT_EQ(o.end_time_unix_nano, 1000000000u);
    EXPECT_EQ(o.kind, 3);
    ASSERT_TRUE(o.status.has_value());
    EXPECT_EQ(o.status->code, 2);
    EXPECT_EQ(o.status->message, "it broke");
    EXPECT_EQ(o.dropped_events_count, 3u);
    EXPECT_EQ(o.dropped_links_count, 2u);

    const std::vector<std::pair<tel::SpanKind, int>> kinds = {{tel::SpanKind::Internal, 1},
                                                              {tel::SpanKind::Server, 2},
                                                              {tel::SpanKind::Producer, 4},
                                                              {tel::SpanKind::Consumer, 5}};
    for (auto [kind, number] : kinds) {
        s.kind = kind;
        EXPECT_EQ(tel::convert_span(s).kind, number);
    }
    s.status = {tel::SpanStatus::Code::Ok, "ignored"};
    EXPECT_EQ(tel::convert_span(s).status->code, 1);
    EXPECT_EQ(tel::convert_span(s).status->message, "");
    s.status = {};
    EXPECT_EQ(tel::convert_span(s).status->code, 0);
}

TEST(ConvertAttributes, ValueKindsKeepOrderAndDuplicates) {
    tel::Attributes in = {{"n", std::int64_t{-7}},
                          {"words", std::vector<std::string>{"a", "b"}},
                          {"n", 1.5},
                          {"flags", std::vector<bool>{true}}};
    auto out = tel::convert_attributes(in);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(std::get<std::int64_t>(out[0].value->value), -7);
    const auto& words = std::get<otlp::ArrayValue>(out[1].value->value);
    ASSERT_EQ(words.values.size(), 2u);
    EXPECT_EQ(std::get<std::string>(words.values[0].value), "a");
    EXPECT_EQ(std::get<std::string>(words.values[1].value), "b");
    EXPECT_EQ(out[2].key, "n");
    EXPECT_EQ(std::get<double>(out[2].value->value), 1.5);
    EXPECT_EQ(std::get<bool>(std::get<otlp::ArrayValue>(out[3].value->value).values[0].value),
              true);
    for (const auto& kv : out) EXPECT_EQ(kv.key_strindex, 0);
}

}  // namespace
