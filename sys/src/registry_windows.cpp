// The machine's registry on Windows: RegOpenKeyExW under HKEY_LOCAL_MACHINE with KEY_READ, in
// the native view or with KEY_WOW64_32KEY, and RegQueryValueExW for the value's type and data.

#include "korvane/sys/registry.hpp"
#include "windows_text.hpp"

namespace korvane::sys {

RegistryRead read_machine_value(const Options&, std::string_view key_path, RegistryView view,
                                std::string_view value_name) {
    REGSAM access = KEY_READ;
    if (view == RegistryView::Wow32) access |= KEY_WOW64_32KEY;
    HKEY key = nullptr;
    const std::wstring path = detail::wide(key_path);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key) != ERROR_SUCCESS) {
        return KeyNotFound{};
    }
    const std::wstring name = detail::wide(value_name);
    RegistryRead result = ValueNotFound{};
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 4; ++attempt) {
        RegistryValue value{static_cast<std::uint32_t>(type), std::vector<std::uint8_t>(size)};
        DWORD got = size;
        rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, value.data.data(), &got);
        if (rc == ERROR_SUCCESS) {
            value.type = static_cast<std::uint32_t>(type);
            value.data.resize(got);
            result = std::move(value);
            break;
        }
        if (rc == ERROR_MORE_DATA) {  // the value grew between the two calls
            size = got;
            rc = ERROR_SUCCESS;
        }
    }
    RegCloseKey(key);
    return result;
}

RegistryRead read_reg_file_value(std::string_view, std::string_view, RegistryView,
                                 std::string_view) {
    return KeyNotFound{};  // wine's registry files exist only on Linux
}

}  // namespace korvane::sys
