#pragma once
// UTF-8 and UTF-16 between this program's texts and the Windows calls (Windows only).

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "korvane/sys/options.hpp"
#include "korvane/sys/text.hpp"

namespace korvane::sys::detail {

inline std::wstring wide(std::string_view text) {
    const std::u16string units = utf8_to_utf16(text);
    return std::wstring(units.begin(), units.end());
}

inline std::string narrow(std::wstring_view text) {
    return utf16_to_utf8_lossy(std::u16string(text.begin(), text.end()));
}

// The system's message for an error code, without trailing blanks and line breaks.
inline std::string system_message(DWORD code, HMODULE module = nullptr) {
    wchar_t* buffer = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                  (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
    const DWORD n =
        FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\r' || text.back() == L'\n' ||
                             text.back() == L'\t')) {
        text.pop_back();
    }
    return narrow(text);
}

inline SysError last_error() {
    const DWORD code = GetLastError();
    return SysError{static_cast<int>(code), system_message(code)};
}

}  // namespace korvane::sys::detail
