#pragma once
// Telemetry start-up: the usage-data flag and gate, the pipeline from the program's logging to
// the Faro collector, the panic hook, and the shutdown at the end of the run.
//
//     auto guard = app::start_telemetry(installation_id, settings.telemetry,
//                                       app::TelemetryOptions::standard(config));
//     if (!guard) fatal(guard.error().text());
//     KLOG_INFO(log::targets::kGui, "App started", {"os", ...}, {"arch", ...});
//     ... the run ...
//     // releasing the guard shuts spans down, then logs, at most 5 seconds each
//
// Only `korvane_gui` targets at INFO and above and `korvane_client` targets at WARN and above
// reach telemetry, and only while `telemetry_enabled` is true at the moment a span opens or an
// event is emitted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "korvane/app/config.hpp"
#include "korvane/net/http_blocking.hpp"
#include "korvane/telemetry/bridge.hpp"
#include "korvane/telemetry/exporter.hpp"
#include "korvane/telemetry/sdk.hpp"

namespace korvane::app {

// True while usage data may be sent. False until `start_telemetry` stores the setting; then only
// the usage-data switch writes it.
extern std::atomic<bool> telemetry_enabled;

struct TelemetryError {
    enum class Kind : std::uint8_t { InvalidUrl, Client };
    Kind kind = Kind::InvalidUrl;
    std::string detail;  // Client: the HTTP client's error text

    // "FARO_COLLECTOR_URL is a valid URL"; for Client, the client's text.
    std::string text() const;
};

struct TelemetryOptions {
    std::string collector_url;  // carries the application key: never logged
    telemetry::BatchConfig spans = telemetry::BatchConfig::spans();
    telemetry::BatchConfig logs = telemetry::BatchConfig::logs();
    std::chrono::milliseconds shutdown_timeout{5000};  // for each provider
    std::chrono::milliseconds flush_timeout{5000};     // for each provider, in the panic hook
    http::BlockingOptions http;
    const std::atomic<bool>* gate = &telemetry_enabled;
    // "key=value" pairs over the telemetry SDK's default resource (OTEL_RESOURCE_ATTRIBUTES).
    std::string resource_attributes;

    // The defaults above with the configuration's collector URL, CA file and resource
    // attributes.
    static TelemetryOptions standard(const Config& config);
};

// The target filter: `korvane_gui` from INFO, `korvane_client` from WARN, nothing else.
std::vector<telemetry::TargetRule> target_rules();

// The operating system as the meta names it: family name and dotted version ("Unknown" when the
// probe cannot tell).
telemetry::FaroOs os_info();

// A panic: an exception that escaped a task or the GUI thread, or std::terminate.
struct PanicInfo {
    std::optional<std::string> message;            // the exception's text, when it carries one
    std::optional<std::source_location> location;  // where it was caught, when known
};

// "panicked at file:line:column:\n<message>"; "<unknown>" in place of an unknown place.
std::string panic_report(const PanicInfo& info);

// The providers, the exporters and the logging sink of one run.
class TelemetryPipeline {
  public:
    static std::expected<std::unique_ptr<TelemetryPipeline>, TelemetryError> create(
        std::string installation_id, TelemetryOptions options);
    ~TelemetryPipeline();
    TelemetryPipeline(const TelemetryPipeline&) = delete;
    TelemetryPipeline& operator=(const TelemetryPipeline&) = delete;

    // Starts receiving the program's spans and events (false when the log facade has no room).
    bool install();
    // Exports what the providers hold, spans then logs, waiting at most the flush time-out each.
    void flush();
    // Stops receiving, then shuts spans down and then logs, at most the shutdown time-out each.
    void shutdown();
    // Logs ERROR "The app panicked" (when the filters admit it) and flushes.
    void report_panic(const PanicInfo& info);

    const telemetry::FaroMeta& meta() const { return meta_; }

  private:
    TelemetryPipeline() = default;

    TelemetryOptions options_;
    telemetry::FaroMeta meta_;
    std::shared_ptr<const http::BlockingClient> client_;
    std::shared_ptr<telemetry::FaroConnection> connection_;
    std::shared_ptr<telemetry::TracerProvider> tracer_;
    std::shared_ptr<telemetry::LoggerProvider> logger_;
    std::shared_ptr<telemetry::LogBridge> bridge_;
    std::atomic<bool> installed_{false};
    std::atomic<bool> shut_down_{false};
};

// Releasing the guard runs `shutdown_telemetry`.
class [[nodiscard]] TelemetryGuard {
  public:
    TelemetryGuard() = default;
    TelemetryGuard(TelemetryGuard&& other) noexcept
        : active_(std::exchange(other.active_, false)) {}
    TelemetryGuard& operator=(TelemetryGuard&& other) noexcept;
    TelemetryGuard(const TelemetryGuard&) = delete;
    TelemetryGuard& operator=(const TelemetryGuard&) = delete;
    ~TelemetryGuard();

  private:
    friend std::expected<TelemetryGuard, TelemetryError> start_telemetry(std::string, bool,
                                                                         TelemetryOptions);
    explicit TelemetryGuard(bool active) : active_(active) {}
    bool active_ = false;
};

// Stores `usage_data` in `telemetry_enabled`, builds the pipeline and, the first time, makes it
// the process's (a second pipeline is dropped), and installs the panic hook around the previous
// terminate handler and as the runtime's hook for exceptions that escape a task. Fails only when
// the collector URL is not a URL or no HTTP client can be made; the program then stops with the
// error's text.
std::expected<TelemetryGuard, TelemetryError> start_telemetry(std::string installation_id,
                                                              bool usage_data,
                                                              TelemetryOptions options);

// Shuts the process's pipeline down (spans, then logs); nothing when there is none.
void shutdown_telemetry();

// For an exception that escaped a task or the GUI thread: reports it through the process's
// pipeline (logged and flushed) before the caller goes on with its own handling.
void report_panic(const PanicInfo& info);
void report_escaped_exception(std::exception_ptr error,
                              std::source_location where = std::source_location::current());

}  // namespace korvane::app
