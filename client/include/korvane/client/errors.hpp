#pragma once
// Errors of device requests: the device's own status codes, failures below them, and the error
// every request reports. Each has one fixed text (what the pages show) and a debug form (what
// logs carry).

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "korvane/client/command.hpp"

namespace korvane::client {

// The same type as the runtime's rt::Duration, named without the runtime.
using Duration = std::chrono::steady_clock::duration;

// The status byte of a refused request. Every non-zero byte reads as one of these.
enum class DeviceErrorCode : std::uint8_t {
    InvalidRequest = 1,
    InvalidTimestampUpdate = 2,
    AttemptToWriteMissingUpdate = 3,
    InvalidBlockSize = 4,
    UpdateFinalisationIncorrectCrcOrHmac = 5,
    IoError = 6,
    Test = 7,
    AesError = 8,
    BufferCapacityExceeded = 9,
    UpdateBlockOutOfOrder = 10,
    UpdateVerificationFailed = 11,
    UpdateImageInvalid = 12,
    UpdateWrongHardware = 13,
    UpdateUntrustedKey = 14,
    UpdateSignatureInvalid = 15,
    UpdateNotSigned = 16,
    UnlockNotChallenged = 17,
    UnlockUntrustedKey = 18,
    UnlockSignatureInvalid = 19,
    JobRunning = 20,
    NotOverWifi = 21,
    NetworkNameInvalid = 22,
    NetworkPasswordInvalid = 23,
    NetworkSsidInvalid = 24,
    Locked = 254,
    Unsupported = 255,
};

// A non-zero status byte as a code: 2 to 24, 254 and 255 as they are; 1 and every status the
// application does not know (25 to 253) as InvalidRequest. 0 is success and never gets here.
DeviceErrorCode device_error_from_status(std::uint8_t status);

std::string_view text(DeviceErrorCode code);   // the fixed message
std::string_view debug(DeviceErrorCode code);  // the name, "Locked"

// A duration in its compact debug form: "3s", "1.5s", "250ms", "20µs", "7ns".
std::string duration_text(Duration duration);

// The most payload bytes one sent frame carries.
inline constexpr std::size_t kMaxRequestPayload = 4188;

// Why a request failed below the level of device status codes.
class ProtocolError {
  public:
    enum class Kind {
        Closed,
        InvalidFrame,
        UnexpectedControl,
        Overloaded,
        Timeout,
        PayloadTooLarge,
        LayoutMismatch,
    };

    static ProtocolError closed() { return ProtocolError(Kind::Closed); }
    static ProtocolError invalid_frame() { return ProtocolError(Kind::InvalidFrame); }
    static ProtocolError unexpected_control() { return ProtocolError(Kind::UnexpectedControl); }
    static ProtocolError overloaded() { return ProtocolError(Kind::Overloaded); }
    static ProtocolError timeout(Duration limit) {
        ProtocolError e(Kind::Timeout);
        e.detail_ = limit;
        return e;
    }
    static ProtocolError payload_too_large(std::size_t size) {
        ProtocolError e(Kind::PayloadTooLarge);
        e.detail_ = size;
        return e;
    }
    static ProtocolError layout_mismatch(Command command) {
        ProtocolError e(Kind::LayoutMismatch);
        e.detail_ = command;
        return e;
    }

    Kind kind() const { return kind_; }
    // What the variant carries (only meaningful for its own kind).
    Duration timeout_limit() const { return std::get<Duration>(detail_); }
    std::size_t payload_size() const { return std::get<std::size_t>(detail_); }
    Command command() const { return std::get<Command>(detail_); }

    std::string text() const;   // "The connection to the device closed"
    std::string debug() const;  // "Closed", "Timeout(3s)", "LayoutMismatch(System(Identify))"

    bool operator==(const ProtocolError&) const = default;

  private:
    explicit ProtocolError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::variant<std::monostate, Duration, std::size_t, Command> detail_;
};

// The error of every device request: a ProtocolError or the device's error code.
class RequestError {
  public:
    RequestError(ProtocolError error) : value_(error) {}
    RequestError(DeviceErrorCode code) : value_(code) {}

    bool is_protocol() const { return value_.index() == 0; }
    bool is_error_code() const { return value_.index() == 1; }
    const ProtocolError& protocol() const { return std::get<0>(value_); }
    DeviceErrorCode code() const { return std::get<1>(value_); }

    std::string text() const;   // the held error's text, nothing added
    std::string debug() const;  // "Protocol(Closed)", "ErrorCode(Locked)"

    bool operator==(const RequestError&) const = default;

  private:
    std::variant<ProtocolError, DeviceErrorCode> value_;
};

}  // namespace korvane::client

template <>
struct fmt::formatter<korvane::client::DeviceErrorCode> : fmt::formatter<std::string_view> {
    auto format(korvane::client::DeviceErrorCode code, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(korvane::client::text(code), ctx);
    }
};

template <>
struct fmt::formatter<korvane::client::ProtocolError> : fmt::formatter<std::string_view> {
    auto format(const korvane::client::ProtocolError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};

template <>
struct fmt::formatter<korvane::client::RequestError> : fmt::formatter<std::string_view> {
    auto format(const korvane::client::RequestError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
