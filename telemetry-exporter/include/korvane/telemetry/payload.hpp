#pragma once
// The body of every telemetry POST: the Faro meta and either an OTLP/JSON traces part or a list
// of Faro log items, written as compact JSON in one pass. Texts that are not valid UTF-8 are
// written with U+FFFD in place of their bad bytes, so that one bad field never makes a whole
// payload invalid JSON.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvane/telemetry/otlp.hpp"

namespace korvane::telemetry {

struct FaroIntegration {
    std::string name;
    std::string version;
};

struct FaroSdk {
    std::string name;
    std::string version;
    std::vector<FaroIntegration> integrations;
};

struct FaroApp {
    std::string name;
    std::string version;
    std::string environment;
    std::optional<std::string> app_namespace;  // written "namespace"
    std::optional<std::string> release;
    std::optional<std::string> git_hash;         // "gitHash"
    std::optional<std::string> bundle_id;        // "bundleId"
    std::optional<std::string> installation_id;  // "installationId"
};

struct FaroSession {
    std::string id;
    std::map<std::string, std::string> attributes;
};

struct FaroPage {
    std::string url;
};

struct FaroOs {
    std::string name;
    std::string version;
    std::optional<std::string> build_id;
    std::optional<std::string> detail;
};

struct FaroDevice {
    std::optional<std::string> manufacturer;
    std::optional<std::string> model_identifier;
    std::optional<std::string> model_name;
    std::optional<std::string> brand;
    std::optional<bool> is_physical;
    std::optional<std::string> type;
};

struct FaroMeta {
    FaroSdk sdk;
    FaroApp app;
    FaroSession session;
    std::optional<FaroPage> page;
    std::optional<FaroOs> os;
    std::optional<FaroDevice> device;
};

enum class FaroLogLevel : std::uint8_t { Trace, Debug, Info, Warning, Error };

// A UTC time with nanoseconds, wide enough for any year (so that one outside 0 to 9999 can be
// refused rather than wrapped).
struct UtcTime {
    std::int64_t unix_seconds = 0;
    std::uint32_t nanos = 0;  // 0 to 999,999,999

    static UtcTime from(std::chrono::system_clock::time_point time);
    bool operator==(const UtcTime&) const = default;
};

struct FaroTrace {
    std::string trace_id;  // 32 lower-case hexadecimal digits
    std::string span_id;   // 16
};

struct FaroLogItem {
    std::string message;
    FaroLogLevel level = FaroLogLevel::Info;
    UtcTime timestamp;
    std::map<std::string, std::string> context;  // ordered by key, byte by byte
    std::optional<FaroTrace> trace;
};

// One POST body. The lists are views of the items being sent.
struct FaroPayload {
    std::span<const otlp::ResourceSpans> traces;
    std::span<const FaroLogItem> logs;
    const FaroMeta* meta = nullptr;
};

struct PayloadError {
    std::string text() const { return "A log timestamp is outside the years 0 to 9999"; }
};

std::expected<std::string, PayloadError> serialize_payload(const FaroPayload& payload);

// "2024-03-05T07:08:09Z", "2024-03-05T07:08:09.25Z"; none outside the years 0 to 9999.
std::optional<std::string> rfc3339(UtcTime time);

}  // namespace korvane::telemetry
