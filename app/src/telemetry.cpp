/*
 * Owns the one pipeline through which this process sends log records and spans to a collector, and
 * routes crashes into it. start_telemetry checks the collector URL, builds the HTTP client,
 * exporters and providers, stores the pipeline under g_cell_mutex, installs its bridge as a log
 * sink and hooks the terminate and task panic handlers. A panic then becomes an ordinary error log
 * record, followed by a flush. Shutdown, through the guard or shutdown_telemetry, ends the
 * pipeline's work but leaves the object in place, so hooks that fire later still find a valid
 * pointer.
 */
#include "korvane/app/telemetry.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "korvane/app/random.hpp"
#include "korvane/build_config.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "korvane/core/runtime.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace korvane::app {

// Off until start_telemetry stores the caller's choice, which it does before it builds the
// pipeline, so the value is set even when that fails.
std::atomic<bool> telemetry_enabled{false};

namespace {

constexpr std::string_view kPanicTarget = log::targets::kGuiTelemetry;

bool parses_as_url(const std::string& url) {
    CURLU* handle = curl_url();
    if (handle == nullptr) return false;
    bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(handle);
    return ok;
}

#ifndef _WIN32
// The dotted version numbers at the start of `text` ("6.1.0" of "6.1.0-18-amd64").
std::string dotted_version(std::string_view text) {
    std::size_t end = 0;
    // A dot counts only when a digit follows it, so "6.1.-rc" gives "6.1". The casts are needed
    // because isdigit is undefined for negative char values.
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) != 0 ||
                                 (text[end] == '.' && end + 1 < text.size() &&
                                  std::isdigit(static_cast<unsigned char>(text[end + 1])) != 0))) {
        ++end;
    }
    return end == 0 ? "Unknown" : std::string(text.substr(0, end));
}
#endif

telemetry::FaroMeta build_meta(std::string installation_id, std::string session_id) {
    telemetry::FaroMeta meta = telemetry::default_meta();
    meta.sdk.name = "korvane-app";
    meta.sdk.version = build::kAppVersion;  // integrations: the default's empty list
    meta.app.name = "Korvane";
    meta.app.version = build::kAppVersion;
    meta.app.environment = "production";
    meta.app.installation_id = std::move(installation_id);
    meta.session.id = std::move(session_id);
    meta.os = os_info();
    return meta;
}

// The process's pipeline: set once, never emptied.
std::mutex g_cell_mutex;
TelemetryPipeline* g_pipeline = nullptr;  // owned for the life of the process

// The lock covers only the read of the pointer. Callers use it unlocked afterwards, which holds
// because the pipeline is never deleted.
TelemetryPipeline* process_pipeline() {
    std::lock_guard lock(g_cell_mutex);
    return g_pipeline;
}

// The handlers that were there before ours, called after a panic is reported. Null when there was
// none.
std::terminate_handler g_previous_terminate = nullptr;
rt::PanicHook g_previous_task_panic = nullptr;

// An exception_ptr can only be looked into by rethrowing it. A null pointer, or a thrown value
// that is no std::exception, leaves the message empty; the location is never filled in here.
PanicInfo panic_of(std::exception_ptr error) {
    PanicInfo info;
    if (!error) return info;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        info.message = e.what();
    } catch (...) {
    }
    return info;
}

void on_task_panic(std::exception_ptr error) {
    report_panic(panic_of(error));
    if (g_previous_task_panic != nullptr) g_previous_task_panic(error);
}

// The report comes first because the previous handler normally ends the process. The abort covers
// a missing handler or one that returns, since a terminate handler must not return.
[[noreturn]] void on_terminate() {
    report_panic(panic_of(std::current_exception()));
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

std::string TelemetryError::text() const {
    return kind == Kind::InvalidUrl ? "FARO_COLLECTOR_URL is a valid URL" : detail;
}

TelemetryOptions TelemetryOptions::standard(const Config& config) {
    TelemetryOptions options;
    options.collector_url = config.faro_collector_url;
    options.http = http::BlockingOptions::standard(config.ca_file);
    options.resource_attributes = config.otel_resource_attributes.value_or(std::string());
    return options;
}

std::vector<telemetry::TargetRule> target_rules() {
    return {{std::string(log::targets::kGui), log::Level::Info},
            {std::string(log::targets::kClient), log::Level::Warn}};
}

telemetry::FaroOs os_info() {
#ifdef _WIN32
    telemetry::FaroOs os{"Windows", "Unknown", std::nullopt, std::nullopt};
    using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    // ntdll.dll is loaded in every Windows process, so its handle is only looked up and needs no
    // release. RtlGetVersion gives the real version whatever the program's manifest declares.
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto fn = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        RTL_OSVERSIONINFOW info{};
        // The size must be set before the call, as the function uses it to tell which structure it
        // was given.
        info.dwOSVersionInfoSize = sizeof info;
        if (fn != nullptr && fn(&info) == 0) {
            os.version = fmt::format("{}.{}.{}", info.dwMajorVersion, info.dwMinorVersion,
                                     info.dwBuildNumber);
        }
    }
    return os;
#else
    telemetry::FaroOs os{"Linux", "Unknown", std::nullopt, std::nullopt};
    utsname names{};
    if (::uname(&names) == 0) os.version = dotted_version(names.release);
    return os;
#endif
}

// With all parts: "panicked at a.cpp:12:5:", then "boom" on the next line. With neither location
// nor message: "panicked at <unknown>".
std::string panic_report(const PanicInfo& info) {
    std::string out = "panicked at ";
    if (info.location) {
        out += fmt::format("{}:{}:{}", info.location->file_name(), info.location->line(),
                           info.location->column());
    } else {
        out += "<unknown>";
    }
    if (info.message) {
        out += ":\n";
        out += *info.message;
    }
    return out;
}

// ---- Pipeline

std::expected<std::unique_ptr<TelemetryPipeline>, TelemetryError> TelemetryPipeline::create(
    std::string installation_id, TelemetryOptions options) {
    // Checked before anything is built: CollectorUrl takes the same string further down, where no
    // error is handled.
    if (!parses_as_url(options.collector_url)) return std::unexpected(TelemetryError{});
    auto client = http::BlockingClient::create(options.http);
    if (!client) {
        return std::unexpected(TelemetryError{TelemetryError::Kind::Client, client.error().text()});
    }

    std::unique_ptr<TelemetryPipeline> p(new TelemetryPipeline());
    p->options_ = std::move(options);
    p->client_ = std::make_shared<const http::BlockingClient>(std::move(*client));
    // Both exporters share this connection and the client, so what is set on it once serves spans
    // and logs alike.
    p->connection_ = std::make_shared<telemetry::FaroConnection>();

    telemetry::Resource resource =
        telemetry::Resource::default_resource(build::kAppVersion, p->options_.resource_attributes);
    // Set after the configured attributes went into the resource, so the order of these steps
    // matters.
    resource.set("service.name", std::string("korvane-app"));
    resource.set("service.version", std::string(build::kAppVersion));

    const telemetry::CollectorUrl url(p->options_.collector_url);
    p->tracer_ = std::make_shared<telemetry::TracerProvider>(
        resource, std::make_shared<telemetry::FaroSpanExporter>(url, p->client_, p->connection_),
        p->options_.spans);
    p->logger_ = std::make_shared<telemetry::LoggerProvider>(
        resource, std::make_shared<telemetry::FaroLogExporter>(url, p->client_, p->connection_),
        p->options_.logs);

    // A new session id for each pipeline: 16 hex digits, padded with zeros, so 255 would become
    // "00000000000000ff".
    p->meta_ = build_meta(std::move(installation_id), fmt::format("{:016x}", secure_random_u64()));
    telemetry::connect_exporters(*p->connection_, p->meta_);

    telemetry::BridgeOptions bridge;
    bridge.gate = p->options_.gate;
    bridge.rules = target_rules();
    bridge.scope_name = "korvane-app";
    p->bridge_ = std::make_shared<telemetry::LogBridge>(std::move(bridge), p->tracer_, p->logger_);
    return p;
}

TelemetryPipeline::~TelemetryPipeline() {
    shutdown();
}

// True only for the call that really installed the sink. The exchange claims the installation, so
// two threads cannot both do it, and the claim is undone when the log refuses the sink, so that a
// later call can try again.
bool TelemetryPipeline::install() {
    if (shut_down_.load() || installed_.exchange(true)) return false;
    if (!log::install_sink(bridge_)) {
        installed_ = false;
        return false;
    }
    return true;
}

// The providers are flushed one after the other, each with the full flush_timeout, so a caller may
// wait for about twice that.
void TelemetryPipeline::flush() {
    tracer_->force_flush(options_.flush_timeout);
    logger_->force_flush(options_.flush_timeout);
}

void TelemetryPipeline::shutdown() {
    // Only the first call does the work, so the destructor can follow an explicit shutdown without
    // harm.
    if (shut_down_.exchange(true)) return;
    // The sink goes first, so that the log stops feeding the providers before they shut down.
    if (installed_.exchange(false)) log::remove_sink(bridge_);
    tracer_->shutdown(options_.shutdown_timeout);
    logger_->shutdown(options_.shutdown_timeout);
}

void TelemetryPipeline::report_panic(const PanicInfo& info) {
    // Reaches the collector by way of the log and the installed bridge, not directly. The flush
    // matters because the process may be about to abort, and records still waiting would be lost.
    KLOG_ERROR(kPanicTarget, "The app panicked", {"panic", panic_report(info)});
    flush();
}

// ---- The process's telemetry

TelemetryGuard& TelemetryGuard::operator=(TelemetryGuard&& other) noexcept {
    if (this != &other) {
        // Ends what this guard stood for before it takes over the other's duty. The other is left
        // inactive, so the duty to shut down stays with one guard.
        if (active_) shutdown_telemetry();
        active_ = std::exchange(other.active_, false);
    }
    return *this;
}

TelemetryGuard::~TelemetryGuard() {
    if (active_) shutdown_telemetry();
}

// On failure no handler is hooked and no guard is returned. On a repeated call the first pipeline
// stays: the new one is destroyed on return, and the guard stands for the first.
std::expected<TelemetryGuard, TelemetryError> start_telemetry(std::string installation_id,
                                                              bool usage_data,
                                                              TelemetryOptions options) {
    telemetry_enabled.store(usage_data);
    auto pipeline = TelemetryPipeline::create(std::move(installation_id), std::move(options));
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    {
        std::lock_guard lock(g_cell_mutex);
        if (g_pipeline == nullptr) {
            // Kept to the end of the process: the panic hook may need it at any time.
            g_pipeline = pipeline->release();
            g_pipeline->install();
        }
    }
    // On a repeated call the previous handler is on_terminate itself. Saving that would make it
    // call itself without end, so the handler saved the first time is kept. The task panic hook
    // below follows the same rule.
    if (std::terminate_handler previous = std::set_terminate(on_terminate);
        previous != on_terminate) {
        g_previous_terminate = previous;
    }
    // An exception that escapes a runtime task is a panic too; the task then ends as panicked.
    if (rt::PanicHook previous = rt::set_panic_hook(on_task_panic); previous != on_task_panic) {
        g_previous_task_panic = previous;
    }
    return TelemetryGuard(true);
}

// Does nothing before a start, and nothing more when repeated.
void shutdown_telemetry() {
    if (TelemetryPipeline* p = process_pipeline()) p->shutdown();
}

void report_panic(const PanicInfo& info) {
    if (TelemetryPipeline* p = process_pipeline()) {
        p->report_panic(info);
    } else {
        // Without a pipeline the panic still goes to the log, with no flush.
        KLOG_ERROR(kPanicTarget, "The app panicked", {"panic", panic_report(info)});
    }
}

void report_escaped_exception(std::exception_ptr error, std::source_location where) {
    PanicInfo info = panic_of(std::move(error));
    // An exception does not carry the place it was thrown from, so the report names the place the
    // caller passes.
    info.location = where;
    report_panic(info);
}

}  // namespace korvane::app
