#pragma once
// A bounded read of a small file that must be a regular file on disk: what is missing, what is
// no regular file (a pipe, a device) and what is larger than the bound read as nothing there, so
// that no such thing in the file's place is waited on or read without end.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "korvane/releases/driver_config.hpp"

namespace korvane::releases::detail {

// The file's bytes; nothing for a missing file, one that is no regular file, or one larger than
// `max_bytes` (also when it grows past it while it is read). A folder is an error ("is a
// directory"), as is any failure of the system's.
std::expected<std::optional<std::string>, j2534::IoError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace korvane::releases::detail
