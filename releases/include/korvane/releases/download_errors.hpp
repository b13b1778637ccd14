#pragma once
// The errors of a checked download: plain records, apart from the download, so that code which
// only keeps or shows them need not see the runtime.

#include <string>
#include <variant>

#include "korvane/net/http_error.hpp"

namespace korvane::releases {

struct CorruptImage {
    std::string text() const { return "The downloaded firmware is corrupt (SHA-256 mismatch)"; }
};

struct CorruptDownload {
    std::string text() const { return "The download is corrupt (SHA-256 mismatch)"; }
};

struct FirmwareDownloadError {
    std::variant<http::Error, CorruptImage> value;  // Fetch, Corrupt

    bool is_corrupt() const { return value.index() == 1; }
    std::string text() const;
};

}  // namespace korvane::releases
