#include "korvane/telemetry/exporter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "collector.hpp"
#include "korvane/core/json.hpp"

namespace tel = korvane::telemetry;
namespace kt = korvane::testing;
namespace http = korvane::http;
namespace json = korvane::json;
using namespace std::chrono_literals;

namespace {

tel::Deadline later() {
    return tel::Clock::now() + 30s;
}

tel::LogRecord record(std::string message) {
    tel::LogRecord r;
    r.body = tel::LogValue{std::move(message)};
    r.timestamp = std::chrono::system_clock::time_point(1700000000s);
    return r;
}

std::vector<tel::LogRecord> records(std::size_t from, std::size_t to) {
    std::vector<tel::LogRecord> out;
    for (std::size_t i = from; i < to; ++i) out.push_back(record("m" + std::to_string(i)));
    return out;
}

std::vector<std::string> messages(std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i) out.push_back("m" + std::to_string(i));
    return out;
}

tel::FaroMeta meta() {
    tel::FaroMeta m = tel::default_meta();
    m.session.id = "00000000000000aa";
    return m;
}

// One collector, one client, one slot, and both exporters on them.
class ExporterTest : public ::testing::Test {
  protected:
    explicit ExporterTest(std::string url = {}) {
        auto c = http::BlockingClient::create(collector_.client_options());
        EXPECT_TRUE(c.has_value());
        client_ = std::make_shared<const http::BlockingClient>(std::move(*c));
        const tel::CollectorUrl target(url.empty() ? collector_.url() : url);
        logs_ = std::make_unique<tel::FaroLogExporter>(target, client_, slot_);
        spans_ = std::make_unique<tel::FaroSpanExporter>(target, client_, slot_);
    }
    void connect() { tel::connect_exporters(*slot_, meta()); }

    kt::Collector collector_;
    std::shared_ptr<const http::BlockingClient> client_;
    std::shared_ptr<tel::FaroConnection> slot_ = std::make_shared<tel::FaroConnection>();
    std::unique_ptr<tel::FaroLogExporter> logs_;
    std::unique_ptr<tel::FaroSpanExporter> spans_;
};

TEST_F(ExporterTest, PostCarriesTheJsonPayloadAndTheSessionHeader) {
    connect();
    std::vector<tel::LogRecord> batch = records(0, 1);
    logs_->export_batch(batch, later());
    ASSERT_EQ(collector_.request_count(), 1u);
    const kt::CollectorRequest r = collector_.requests()[0];
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.session_header, "00000000000000aa");
    EXPECT_EQ(r.path, "/collect/" + std::string(kt::kTestAppKey));

    tel::FaroMeta m = meta();
    std::vector<tel::FaroLogItem> items = {tel::log_record_to_item(batch[0])};
    EXPECT_EQ(r.body, tel::serialize_payload({{}, items, &m}).value());
}

TEST_F(ExporterTest, HeldBackSpanRecordsGoFirstInChunksOfFifty) {
    // 120 batches while the slot is empty: nothing is sent, each batch is one held-back record.
    for (int i = 0; i < 120; ++i) {
        tel::FinishedSpan s;
        s.name = "s" + std::to_string(i);
        std::vector<tel::FinishedSpan> batch;
        batch.push_back(std::move(s));
        spans_->export_batch(std::move(batch), later());
    }
    EXPECT_EQ(collector_.request_count(), 0u);
    EXPECT_EQ(spans_->held_back(), 120u);

    connect();
    tel::FinishedSpan last;
    last.name = "new";
    std::vector<tel::FinishedSpan> batch;
    batch.push_back(std::move(last));
    spans_->export_batch(std::move(batch), later());

    auto requests = collector_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].resource_spans(), 50u);
    EXPECT_EQ(requests[1].resource_spans(), 50u);
    EXPECT_EQ(requests[2].resource_spans(), 21u);
    std::vector<std::string> sent;
    for (const auto& r : requests) {
        for (auto& n : r.span_names()) sent.push_back(n);
    }
    ASSERT_EQ(sent.size(), 121u);
    EXPECT_EQ(sent.front(), "s0");
    EXPECT_EQ(sent[119], "s119");
    EXPECT_EQ(sent.back(), "new");
    EXPECT_EQ(spans_->held_back(), 0u);
}

TEST_F(ExporterTest, ARetryableStatusHoldsBackThatChunkAndTheRestInOrder) {
    connect();
    collector_.respond_with({200, 503});
    logs_->export_batch(records(0, 150), later());
    auto requests = collector_.requests();
    ASSERT_EQ(requests.size(), 2u);  // no third request in that export
    EXPECT_EQ(requests[0].log_messages(), messages(0, 50));
    EXPECT_EQ(requests[1].log_messages(), messages(50, 100));
    EXPECT_EQ(logs_->held_back(), 100u);

    logs_->export_batch(records(150, 151), later());
    requests = collector_.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[2].log_messages(), messages(50, 100));  // the first chunk is not resent
    EXPECT_EQ(requests[3].log_messages(), messages(100, 150));
    EXPECT_EQ(requests[4].log_messages(), messages(150, 151));
    EXPECT_EQ(logs_->held_back(), 0u);
}

TEST_F(ExporterTest, StatusesThatHoldBackAndStatusesThatDrop) {
    connect();
    const struct {
        std::uint16_t status;
        bool held;
    } cases[] = {{500, true},  {503, true},  {599, true},  {408, true},  {429, true},
                 {400, false}, {401, false}, {404, false}, {413, false}, {600, false}};
    std::size_t seen = 0;
    for (const auto& c : cases) {
        collector_.respond_with({c.status});
        logs_->export_batch(records(0, 60), later());
        auto requests = collector_.requests();
        if (c.held) {
            EXPECT_EQ(requests.size(), seen + 1) << c.status;
            EXPECT_EQ(logs_->held_back(), 60u) << c.status;
            logs_->export_batch({}, later());  // the next export delivers them (200)
            requests = collector_.requests();
            ASSERT_EQ(requests.size(), seen + 3) << c.status;
            EXPECT_EQ(requests[seen + 1].log_messages(), messages(0, 50)) << c.status;
        } else {
            ASSERT_EQ(requests.size(), seen + 2) << c.status;  // the rest is still sent
            EXPECT_EQ(requests[seen + 1].log_messages(), messages(50, 60)) << c.status;
        }
        EXPECT_EQ(logs_->held_back(), 0u) << c.status;
        seen = collector_.request_count();
    }
}

TEST_F(ExporterTest, RejectedErrorsCarryStatusReasonAndTextBody) {
    connect();
    tel::FaroMeta m = meta();
    std::vector<tel::FaroLogItem> items = {tel::log_record_to_item(record("x"))};
    const tel::FaroPayload payload{{}, items, &m};
    const tel::CollectorUrl url(collector_.url());

    collector_.respond_with({503}, "busy");
    auto busy = tel::send_payload(url, *client_, payload);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().text(),
              "Faro collector rejected the payload with 503 Service Unavailable: busy");

    collector_.respond_with({500}, "\xFF\xFE not text");
    auto unreadable = tel::send_payload(url, *client_, payload);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().body, "");
    EXPECT_TRUE(tel::is_retryable(unreadable.error()));

    EXPECT_TRUE(tel::send_payload(url, *client_, {{}, {}, &m}).has_value());  // nothing to send
    EXPECT_EQ(collector_.request_count(), 2u);
}

TEST_F(ExporterTest, APayloadThatCannotBeWrittenIsDroppedWithoutARequest) {
    connect();
    tel::FaroMeta m = meta();
    std::vector<tel::FaroLogItem> items(1);
    items[0].timestamp = {253402300800, 0};  // year 10000
    auto result = tel::send_payload(tel::CollectorUrl(collector_.url()), *client_, {{}, items, &m});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().building);
    EXPECT_FALSE(tel::is_retryable(result.error()));
    EXPECT_EQ(collector_.request_count(), 0u);
}

class RefusingCollectorTest : public ExporterTest {
  protected:
    RefusingCollectorTest()
        : ExporterTest(
              fmt::format("https://127.0.0.1:{}/collect/{}", kt::closed_port(), kt::kTestAppKey)) {}
};

TEST_F(RefusingCollectorTest, ARefusedConnectionHoldsBackAndNeverShowsTheKey) {
    connect();
    logs_->export_batch(records(0, 3), later());
    EXPECT_EQ(logs_->held_back(), 3u);

    tel::FaroMeta m = meta();
    std::vector<tel::FaroLogItem> items = {tel::log_record_to_item(record("x"))};
    auto refused =
        tel::send_payload(tel::CollectorUrl(fmt::format("https://127.0.0.1:{}/collect/{}",
                                                        kt::closed_port(), kt::kTestAppKey)),
                          *client_, {{}, items, &m});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, tel::FaroError::Kind::Transport);
    EXPECT_TRUE(tel::is_retryable(refused.error()));
    EXPECT_FALSE(refused.error().text().empty());
    EXPECT_EQ(refused.error().text().find(kt::kTestAppKey), std::string::npos)
        << refused.error().text();
}

TEST(CollectorUrl, RedactsTheUrlAndItsPath) {
    const tel::CollectorUrl url("https://faro.example/collect/0123456789abcdef0123456789abcdef");
    EXPECT_EQ(
        url.redact("failed for https://faro.example/collect/0123456789abcdef0123456789abcdef"),
        "failed for [collector]");
    EXPECT_EQ(url.redact("GET /collect/0123456789abcdef0123456789abcdef: 404"),
              "GET [collector]: 404");
    EXPECT_EQ(url.redact("Could not resolve host: faro.example"),
              "Could not resolve host: faro.example");
}

TEST_F(ExporterTest, ABatchExportedBeforeTheSlotIsFilledGoesAheadOfTheNextExport) {
    logs_->export_batch(records(0, 2), later());
    EXPECT_EQ(collector_.request_count(), 0u);
    connect();
    logs_->export_batch(records(2, 3), later());
    ASSERT_EQ(collector_.request_count(), 1u);
    EXPECT_EQ(collector_.requests()[0].log_messages(), messages(0, 3));
}

TEST_F(ExporterTest, TheHoldBackQueueIsBoundedAndDropsTheOldestFirst) {
    logs_->export_batch(records(0, tel::kHoldBackLimit + 52), later());
    EXPECT_EQ(logs_->held_back(), tel::kHoldBackLimit);
    connect();
    logs_->export_batch({}, later());
    auto requests = collector_.requests();
    ASSERT_EQ(requests.size(), (tel::kHoldBackLimit + 49) / 50);
    EXPECT_EQ(requests.front().log_messages().front(), "m52");
    EXPECT_EQ(requests.back().log_messages().back(),
              "m" + std::to_string(tel::kHoldBackLimit + 51));
}

TEST_F(ExporterTest, AnExportWhoseTimeIsUpHoldsBackWithoutSending) {
    connect();
    logs_->export_batch(records(0, 5), tel::Clock::now() - 1ms);
    EXPECT_EQ(collector_.request_count(), 0u);
    EXPECT_EQ(logs_->held_back(), 5u);
}

TEST_F(ExporterTest, AbortEndsARequestThatNeverGetsAnAnswer) {
    connect();
    collector_.never_answer();
    std::thread export_thread([&] { logs_->export_batch(records(0, 1), later()); });
    ASSERT_TRUE(collector_.wait_for(1));
    logs_->abort();
    export_thread.join();  // would hang for the client's 30 s without the abort
    EXPECT_EQ(logs_->held_back(), 1u);
}

TEST(LogRecordToItem, Fields) {
    tel::LogRecord r;
    r.attributes = {{"target", tel::LogValue{std::string("attr")}},
                    {"b", tel::LogValue{std::int64_t{-7}}},
                    {"a", tel::LogValue{1.0}},
                    {"b", tel::LogValue{true}}};
    r.target = "korvane_gui::updater";
    r.severity_number = 21;
    r.observed_timestamp = std::chrono::system_clock::time_point(5s);
    r.trace = tel::LogTraceContext{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                   {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1}};
    tel::FaroLogItem item = tel::log_record_to_item(r);
    EXPECT_EQ(item.message, "");  // no body
    EXPECT_EQ(item.context, (std::map<std::string, std::string>{
                                {"a", "1"}, {"b", "true"}, {"target", "korvane_gui::updater"}}));
    EXPECT_EQ(item.level, tel::FaroLogLevel::Error);
    EXPECT_EQ(item.timestamp, (tel::UtcTime{5, 0}));
    ASSERT_TRUE(item.trace.has_value());
    EXPECT_EQ(item.trace->trace_id, "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(item.trace->span_id, "deadbeef00000001");

    const std::pair<std::optional<std::uint8_t>, tel::FaroLogLevel> levels[] = {
        {std::nullopt, tel::FaroLogLevel::Info},
        {1, tel::FaroLogLevel::Trace},
        {4, tel::FaroLogLevel::Trace},
        {5, tel::FaroLogLevel::Debug},
        {9, tel::FaroLogLevel::Info},
        {13, tel::FaroLogLevel::Warning},
        {16, tel::FaroLogLevel::Warning},
        {17, tel::FaroLogLevel::Error}};
    for (auto [severity, level] : levels) {
        r.severity_number = severity;
        EXPECT_EQ(tel::log_record_to_item(r).level, level);
    }
}

TEST(AnyValueToText, Kinds) {
    const std::pair<tel::LogValue, std::string> cases[] = {
        {{std::int64_t{-7}}, "-7"},
        {{1.0}, "1"},
        {{0.5}, "0.5"},
        {{1e21}, "1000000000000000000000"},
        {{std::nan("")}, "NaN"},
        {{std::numeric_limits<double>::infinity()}, "inf"},
        {{-std::numeric_limits<double>::infinity()}, "-inf"},
        {{std::string("text")}, "text"},
        {{false}, "false"},
        {{tel::LogBytes{1, 2}}, "Bytes([1, 2])"},
        {{tel::LogList{tel::LogValue{std::int64_t{1}}, tel::LogValue{std::string("a")}}},
         "ListAny([Int(1), String(\"a\")])"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(tel::any_value_to_text(value), text);
}

}  // namespace
