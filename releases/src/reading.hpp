#pragma once
// What the manifest readers share.

#include <cstdint>
#include <span>
#include <string_view>

#include "korvane/core/json.hpp"

namespace korvane::releases::detail {

using json::Context;
using json::Record;
using json::RecordForm;
using json::Value;

// A body's bytes as the text the JSON reader takes.
inline std::string_view as_text(std::span<const std::uint8_t> body) {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
}

}  // namespace korvane::releases::detail
