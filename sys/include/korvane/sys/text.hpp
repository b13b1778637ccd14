#pragma once
// UTF-8 and UTF-16 conversions for the texts the Windows services hand over.

#include <optional>
#include <string>
#include <string_view>

namespace korvane::sys {

// UTF-16 to UTF-8; none when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);
// UTF-8 to UTF-16; a byte that does not start a valid sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace korvane::sys
