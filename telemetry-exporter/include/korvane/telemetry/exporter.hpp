#pragma once
// The Faro exporters: the span and log exporters of the SDK, which POST payloads to a Faro
// collector. Both share a connection slot holding the meta every payload carries; until it is
// filled they keep everything back. When the collector cannot take a payload for a reason that
// may pass, that payload and everything after it wait in a bounded hold-back queue and go first
// on the next export. Nothing is ever reported back to the SDK as a failure.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "korvane/net/http_blocking.hpp"
#include "korvane/telemetry/otlp.hpp"
#include "korvane/telemetry/payload.hpp"
#include "korvane/telemetry/sdk.hpp"
#include "korvane/telemetry/span_conversion.hpp"

namespace korvane::telemetry {

// The exporters' shared slot for the meta.
class FaroConnection {
  public:
    void connect(FaroMeta meta);
    std::shared_ptr<const FaroMeta> current() const;

  private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const FaroMeta> meta_;
};

// Puts `meta` into the slot (replacing the one it held).
void connect_exporters(FaroConnection& slot, FaroMeta meta);
// The meta the slot holds, or null while it is empty.
std::shared_ptr<const FaroMeta> current_connection(const FaroConnection& slot);

// The exporter's default sdk record (name "grafana-faro", version "0.1.0", no integrations) and
// its default meta (that sdk, empty app texts, an empty session id, nothing optional).
FaroSdk sdk_info();
FaroMeta default_meta();

inline constexpr std::size_t kChunkSize = 50;        // items per payload
inline constexpr std::size_t kHoldBackLimit = 2048;  // items a hold-back queue keeps

// The result of a failed send.
struct FaroError {
    enum class Kind : std::uint8_t { Transport, Rejected };

    Kind kind = Kind::Transport;
    bool building = false;     // Transport: the request could not be built
    std::string description;   // Transport: the client's error text, without the URL
    std::uint16_t status = 0;  // Rejected
    std::string body;          // Rejected: the response body, empty when it is not text

    static FaroError transport(std::string description, bool building = false);
    static FaroError rejected(std::uint16_t status, std::string body);

    // Transport: the description. Rejected: "Faro collector rejected the payload with
    // 503 Service Unavailable: <body>".
    std::string text() const;
};

// 500 to 599, 408 and 429, and every transport failure but a request that could not be built.
bool is_retryable(const FaroError& error);

// The collector's URL carries the application key: this is the one place that holds it, and
// nothing derived from it (an error text included) shows it.
class CollectorUrl {
  public:
    explicit CollectorUrl(std::string url) : url_(std::move(url)) {}
    const std::string& text() const { return url_; }
    // `text` with the URL, and its path, replaced by "[collector]".
    std::string redact(std::string text) const;

  private:
    std::string url_;
};

// POSTs the payload as JSON with the header x-faro-session-id = the meta's session id; an empty
// payload is success without a request. `stop` ends a request in flight.
std::expected<void, FaroError> send_payload(const CollectorUrl& url,
                                            const http::BlockingClient& client,
                                            const FaroPayload& payload, std::stop_token stop = {});

// A log record as a Faro log item.
FaroLogItem log_record_to_item(const LogRecord& record);
// "1" for 1.0, "0.5", "NaN", "inf", "-inf"; "-7"; "true"; Bytes([1, 2]) and the like.
std::string any_value_to_text(const LogValue& value);

// A bounded queue of held-back items: beyond its limit the oldest items give way.
template <typename Item>
class HoldBackQueue {
  public:
    explicit HoldBackQueue(std::size_t limit = kHoldBackLimit) : limit_(limit) {}

    template <typename It>
    void append(It first, It last);
    std::vector<Item> take_all();
    std::size_t size() const;
    std::uint64_t dropped() const;

  private:
    std::size_t limit_;
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    std::uint64_t dropped_ = 0;
};

// The exporters share one HTTP client; each has its own stop source, so that aborting one at its
// shutdown leaves the other's requests alone.
class FaroSpanExporter final : public SpanExporter {
  public:
    FaroSpanExporter(CollectorUrl url, std::shared_ptr<const http::BlockingClient> client,
                     std::shared_ptr<FaroConnection> connection);

    void set_resource(const Resource& resource) override;
    void export_batch(std::vector<FinishedSpan> batch, Deadline deadline) override;
    void abort() override { stop_.request_stop(); }

    std::size_t held_back() const { return queue_.size(); }

  private:
    CollectorUrl url_;
    std::shared_ptr<const http::BlockingClient> client_;
    ExportResource resource_;
    std::shared_ptr<FaroConnection> connection_;
    HoldBackQueue<otlp::ResourceSpans> queue_;
    std::stop_source stop_;
};

class FaroLogExporter final : public LogExporter {
  public:
    FaroLogExporter(CollectorUrl url, std::shared_ptr<const http::BlockingClient> client,
                    std::shared_ptr<FaroConnection> connection);

    void export_batch(std::vector<LogRecord> batch, Deadline deadline) override;
    void abort() override { stop_.request_stop(); }

    std::size_t held_back() const { return queue_.size(); }

  private:
    CollectorUrl url_;
    std::shared_ptr<const http::BlockingClient> client_;
    std::shared_ptr<FaroConnection> connection_;
    HoldBackQueue<FaroLogItem> queue_;
    std::stop_source stop_;
};

}  // namespace korvane::telemetry
