#include "korvane/client/errors.hpp"

namespace korvane::client {

DeviceErrorCode device_error_from_status(std::uint8_t status) {
    if ((status >= 2 && status <= 24) || status >= 254) return DeviceErrorCode(status);
    return DeviceErrorCode::InvalidRequest;
}

std::string_view text(DeviceErrorCode code) {
    using enum DeviceErrorCode;
    switch (code) {
        case InvalidRequest:
            return "The request data was malformed, or held a value the device doesn't know";
        case InvalidTimestampUpdate:
            return "The attempted timestamp update was invalid";
        case AttemptToWriteMissingUpdate:
            return "Attempted to write update block without initialising update";
        case InvalidBlockSize:
            return "Attempted to write update block that wasn't in multiple of 16";
        case UpdateFinalisationIncorrectCrcOrHmac:
            return "Attempt to finalise invalid crc or hmac";
        case IoError:
            return "Failed to talk to flash storage";
        case Test:
            return "Test error";
        case AesError:
            return "Failed to run aes method";
        case BufferCapacityExceeded:
            return "Tried to send a response that was too large";
        case UpdateBlockOutOfOrder:
            return "Update blocks have to be written in order, starting from offset 0";
        case UpdateVerificationFailed:
            return "The update read back from flash doesn't match what was written, so it wasn't "
                   "activated";
        case UpdateImageInvalid:
            return "The signed image's header is malformed, or describes an image this firmware "
                   "can't take";
        case UpdateWrongHardware:
            return "The update is for another board revision";
        case UpdateUntrustedKey:
            return "The update is signed with a key this firmware doesn't trust";
        case UpdateSignatureInvalid:
            return "The update's signature doesn't match the image";
        case UpdateNotSigned:
            return "The device only takes signed update images";
        case UnlockNotChallenged:
            return "Unlock needs a challenge from GetUnlockChallenge first, and each challenge "
                   "answers one Unlock";
        case UnlockUntrustedKey:
            return "The unlock is signed with a key this firmware doesn't trust";
        case UnlockSignatureInvalid:
            return "The unlock's signature doesn't match the challenge";
        case JobRunning:
            return "A job is running that this would interrupt. Restarts and sleep wait for a "
                   "critical step to end, updates for the job to end";
        case NotOverWifi:
            return "A connection over Wi-Fi can't do this, as anyone with the access point's "
                   "password could. Connect over USB or Bluetooth";
        case NetworkNameInvalid:
            return "The name is empty, over 29 bytes, or has a character that isn't printable "
                   "ASCII, so Bluetooth and Wi-Fi can't show it";
        case NetworkPasswordInvalid:
            return "The Wi-Fi password isn't 8 to 63 characters of printable ASCII, as WPA2 needs";
        case NetworkSsidInvalid:
            return "The network to join is empty or over 32 bytes, or Station mode was asked for "
                   "with no network to join";
        case Locked:
            return "Only staff may send this request, and the connection isn't unlocked";
        case Unsupported:
            return "The device doesn't support this request. Its firmware may be older than this "
                   "client, or built without this module";
    }
    return "";
}

std::string_view debug(DeviceErrorCode code) {
    using enum DeviceErrorCode;
    switch (code) {
        case InvalidRequest:
            return "InvalidRequest";
        case InvalidTimestampUpdate:
            return "InvalidTimestampUpdate";
        case AttemptToWriteMissingUpdate:
            return "AttemptToWriteMissingUpdate";
        case InvalidBlockSize:
            return "InvalidBlockSize";
        case UpdateFinalisationIncorrectCrcOrHmac:
            return "UpdateFinalisationIncorrectCrcOrHmac";
        case IoError:
            return "IoError";
        case Test:
            return "Test";
        case AesError:
            return "AesError";
        case BufferCapacityExceeded:
            return "BufferCapacityExceeded";
        case UpdateBlockOutOfOrder:
            return "UpdateBlockOutOfOrder";
        case UpdateVerificationFailed:
            return "UpdateVerificationFailed";
        case UpdateImageInvalid:
            return "UpdateImageInvalid";
        case UpdateWrongHardware:
            return "UpdateWrongHardware";
        case UpdateUntrustedKey:
            return "UpdateUntrustedKey";
        case UpdateSignatureInvalid:
            return "UpdateSignatureInvalid";
        case UpdateNotSigned:
            return "UpdateNotSigned";
        case UnlockNotChallenged:
            return "UnlockNotChallenged";
        case UnlockUntrustedKey:
            return "UnlockUntrustedKey";
        case UnlockSignatureInvalid:
            return "UnlockSignatureInvalid";
        case JobRunning:
            return "JobRunning";
        case NotOverWifi:
            return "NotOverWifi";
        case NetworkNameInvalid:
            return "NetworkNameInvalid";
        case NetworkPasswordInvalid:
            return "NetworkPasswordInvalid";
        case NetworkSsidInvalid:
            return "NetworkSsidInvalid";
        case Locked:
            return "Locked";
        case Unsupported:
            return "Unsupported";
    }
    return "";
}

std::string duration_text(Duration duration) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    if (ns < 0) ns = 0;
    auto n = static_cast<std::uint64_t>(ns);
    struct Unit {
        std::uint64_t size;
        int digits;
        std::string_view suffix;
    };
    static constexpr Unit kUnits[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
    for (const auto& unit : kUnits) {
        if (n < unit.size && unit.size != 1) continue;
        std::string out = fmt::format("{}", n / unit.size);
        if (unit.digits > 0) {
            std::string fraction = fmt::format("{:0{}}", n % unit.size, unit.digits);
            while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
            if (!fraction.empty()) out += "." + fraction;
        }
        out += unit.suffix;
        return out;
    }
    return "0ns";
}

std::string ProtocolError::text() const {
    switch (kind_) {
        case Kind::Closed:
            return "The connection to the device closed";
        case Kind::InvalidFrame:
            return "The received frame was invalid";
        case Kind::UnexpectedControl:
            return "The control byte recieved was not expected";
        case Kind::Overloaded:
            return "Header overload bit was set";
        case Kind::Timeout:
            return fmt::format("No response from the device within {}",
                               duration_text(timeout_limit()));
        case Kind::PayloadTooLarge:
            return fmt::format("The request payload is {} bytes, more than the {} a packet carries",
                               payload_size(), kMaxRequestPayload);
        case Kind::LayoutMismatch:
            return fmt::format(
                "The device's firmware lays out {} differently from this software, so it wasn't "
                "sent. Update the firmware and this software to versions that match",
                command().debug());
    }
    return "";
}

std::string ProtocolError::debug() const {
    switch (kind_) {
        case Kind::Closed:
            return "Closed";
        case Kind::InvalidFrame:
            return "InvalidFrame";
        case Kind::UnexpectedControl:
            return "UnexpectedControl";
        case Kind::Overloaded:
            return "Overloaded";
        case Kind::Timeout:
            return fmt::format("Timeout({})", duration_text(timeout_limit()));
        case Kind::PayloadTooLarge:
            return fmt::format("PayloadTooLarge({})", payload_size());
        case Kind::LayoutMismatch:
            return fmt::format("LayoutMismatch({})", command().debug());
    }
    return "";
}

std::string RequestError::text() const {
    if (is_protocol()) return protocol().text();
    return std::string(client::text(code()));
}

std::string RequestError::debug() const {
    if (is_protocol()) return fmt::format("Protocol({})", protocol().debug());
    return fmt::format("ErrorCode({})", client::debug(code()));
}

}  // namespace korvane::client
