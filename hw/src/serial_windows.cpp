// The operating system's serial ports on Windows: listed through SetupAPI (the Ports class, with
// the USB details of a port whose device sits on USB), opened and driven through the Win32 serial
// calls.

#include <windows.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "korvane/hw/serial.hpp"
#include "serial_system.hpp"
#include "serial_windows.hpp"

namespace korvane::serial {

namespace detail {

std::optional<UsbIds> usb_ids(std::wstring_view instance_id) {
    // USB\VID_303A&PID_1001\SERIAL, or USB\VID_303A&PID_1001&MI_00\... for one interface.
    auto upper = std::wstring(instance_id);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; });
    if (!upper.starts_with(L"USB\\")) return std::nullopt;
    auto hex_after = [&](std::wstring_view key) -> std::optional<std::uint16_t> {
        auto at = upper.find(key);
        if (at == std::wstring::npos || at + key.size() + 4 > upper.size()) return std::nullopt;
        std::uint16_t value = 0;
        for (std::size_t i = at + key.size(); i < at + key.size() + 4; ++i) {
            wchar_t c = upper[i];
            int digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'A' && c <= L'F' ? c - L'A' + 10 : -1;
            if (digit < 0) return std::nullopt;
            value = static_cast<std::uint16_t>(value * 16 + digit);
        }
        return value;
    };
    auto vendor = hex_after(L"VID_");
    auto product = hex_after(L"PID_");
    if (!vendor || !product) return std::nullopt;
    UsbIds ids{*vendor, *product, std::nullopt};
    // The last part is the device's serial number unless the system made it up (it then holds
    // an '&'), or the entry is one interface of a composite device.
    auto last = std::wstring_view(instance_id).substr(instance_id.rfind(L'\\') + 1);
    if (upper.find(L"&MI_") == std::wstring::npos && !last.empty() &&
        last.find(L'&') == std::wstring_view::npos) {
        ids.serial = narrow(last);
    }
    return ids;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                  0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string system_text(unsigned long code) {
    wchar_t* text = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n > 0 ? narrow(std::wstring_view(text, n)) : fmt::format("error {}", code);
    if (text != nullptr) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
        out.pop_back();
    }
    return out;
}

std::wstring device_path(std::string_view name) {
    // COM10 and above open only through the device namespace; the lower ones do too.
    return L"\\\\.\\" + widen(name);
}

}  // namespace detail

namespace {

using Kind = SerialError::Kind;
using Clock = std::chrono::steady_clock;
using detail::system_text;

// A port whose device went away fails its calls with one of these.
bool means_gone(DWORD code) {
    return code == ERROR_DEVICE_REMOVED || code == ERROR_BAD_COMMAND ||
           code == ERROR_ACCESS_DENIED || code == ERROR_OPERATION_ABORTED ||
           code == ERROR_GEN_FAILURE || code == ERROR_INVALID_HANDLE;
}

DWORD total_ms(std::chrono::milliseconds limit) {
    auto count = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0,
                                                            std::numeric_limits<DWORD>::max() - 1);
    return static_cast<DWORD>(count);
}

class SystemPort final : public Port {
  public:
    SystemPort(std::string name, HANDLE handle, LineSetter lines)
        : name_(std::move(name)), handle_(handle), lines_(std::move(lines)) {}
    ~SystemPort() override { ::CloseHandle(handle_); }
    SystemPort(const SystemPort&) = delete;
    SystemPort& operator=(const SystemPort&) = delete;

    const std::string& name() const override { return name_; }

    std::expected<void, SerialError> write(std::span<const std::uint8_t> bytes,
                                           std::chrono::milliseconds limit) override {
        if (bytes.empty()) return {};
        // A write of its own total time limit; a limit of zero waits for no byte.
        COMMTIMEOUTS t{};
        t.WriteTotalTimeoutConstant = std::max<DWORD>(total_ms(limit), 1);
        if (!set_timeouts(t)) return std::unexpected(io_failure("write", ::GetLastError()));
        DWORD written = 0;
        if (!::WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                         nullptr)) {
            return std::unexpected(io_failure("write", ::GetLastError()));
        }
        if (written < bytes.size()) {
            return std::unexpected(
                SerialError{Kind::TimedOut,
                            fmt::format("{}: only {} of {} bytes were written within {} ms", name_,
                                        written, bytes.size(), limit.count())});
        }
        return {};
    }

    std::expected<std::size_t, SerialError> read(std::span<std::uint8_t> buffer,
                                                 std::chrono::milliseconds limit) override {
        if (buffer.empty()) return 0;
        const auto size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 20));
        // The first byte within the limit (a total limit alone waits for a full buffer, so one
        // byte is asked for), then at once whatever else is there: a MAXDWORD interval without a
        // total returns at once with what has arrived. (The interval and total together mean
        // "the first bytes to arrive" on Windows, but wine waits out the total then.)
        DWORD got = 0;
        if (limit.count() > 0) {
            COMMTIMEOUTS first{};
            first.ReadTotalTimeoutConstant = std::max<DWORD>(total_ms(limit), 1);
            if (!set_timeouts(first)) return std::unexpected(io_failure("read", ::GetLastError()));
            if (!::ReadFile(handle_, buffer.data(), 1, &got, nullptr)) {
                return std::unexpected(io_failure("read", ::GetLastError()));
            }
            if (got == 0 || size == 1) return got;
        }
        COMMTIMEOUTS rest{};
        rest.ReadIntervalTimeout = MAXDWORD;
        if (!set_timeouts(rest)) return std::unexpected(io_failure("read", ::GetLastError()));
        DWORD more = 0;
        if (!::ReadFile(handle_, buffer.data() + got, size - got, &more, nullptr)) {
            return std::unexpected(io_failure("read", ::GetLastError()));
        }
        return got + more;
    }

    std::expected<void, SerialError> set_dtr(bool asserted) override {
        if (lines_) {
            dtr_ = asserted;
            return lines_(dtr_, rts_);
        }
        return line(asserted ? SETDTR : CLRDTR, "set DTR");
    }

    std::expected<void, SerialError> set_rts(bool asserted) override {
        if (lines_) {
            rts_ = asserted;
            return lines_(dtr_, rts_);
        }
        return line(asserted ? SETRTS : CLRRTS, "set RTS");
    }

    std::expected<void, SerialError> discard_input() override {
        if (!::PurgeComm(handle_, PURGE_RXCLEAR | PURGE_RXABORT)) {
            return std::unexpected(io_failure("discard input", ::GetLastError()));
        }
        return {};
    }

  private:
    bool set_timeouts(const COMMTIMEOUTS& t) {
        COMMTIMEOUTS copy = t;
        return ::SetCommTimeouts(handle_, &copy) != 0;
    }

    std::expected<void, SerialError> line(DWORD function, std::string_view doing) {
        if (!::EscapeCommFunction(handle_, function)) {
            return std::unexpected(io_failure(doing, ::GetLastError()));
        }
        return {};
    }

    SerialError io_failure(std::string_view doing, DWORD code) const {
        if (means_gone(code)) return SerialError{Kind::Gone, fmt::format("{} is gone", name_)};
        return SerialError{Kind::Io, fmt::format("{}: {}: {}", name_, doing, system_text(code))};
    }

    std::string name_;
    HANDLE handle_;
    // When set, the modem lines are not the device's (a host terminal has none): the state last
    // sent through it, both released at first.
    LineSetter lines_;
    bool dtr_ = false;
    bool rts_ = false;
};

std::optional<std::wstring> registry_text(HKEY key, const wchar_t* value) {
    wchar_t buffer[256];
    DWORD type = 0;
    DWORD size = sizeof buffer - sizeof(wchar_t);
    if (::RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    std::size_t n = size / sizeof(wchar_t);
    while (n > 0 && buffer[n - 1] == L'\0') --n;
    return std::wstring(buffer, n);
}

std::optional<std::string> device_text(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    wchar_t buffer[256];
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                             reinterpret_cast<BYTE*>(buffer),
                                             sizeof buffer - sizeof(wchar_t), nullptr) ||
        type != REG_SZ) {
        return std::nullopt;
    }
    buffer[std::size(buffer) - 1] = L'\0';
    return detail::narrow(buffer);
}

// The instance id of the USB device a port's device node sits under (itself, or its parent for
// one interface of a composite device).
std::optional<std::wstring> usb_instance(DEVINST node) {
    for (int depth = 0; depth < 3; ++depth) {
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        if (::CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return std::nullopt;
        std::wstring_view text(id);
        if (text.size() >= 4 && (text.starts_with(L"USB\\") || text.starts_with(L"usb\\"))) {
            return std::wstring(text);
        }
        DEVINST parent = 0;
        if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return std::nullopt;
        node = parent;
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

std::expected<std::unique_ptr<Port>, SerialError> open_device(std::string name,
                                                              const std::wstring& path,
                                                              LineSetter lines) {
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(SerialError{
            Kind::Open,
            fmt::format("{}: opening the port: {}", name, detail::system_text(::GetLastError()))});
    }
    // The current settings, changed only where the boot mode needs them: the modem lines keep
    // the state they have.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    bool ok = ::GetCommState(handle, &dcb) != 0;
    if (ok) {
        dcb.BaudRate = kBootBaudRate;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) dcb.fDtrControl = DTR_CONTROL_ENABLE;
        if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE) {
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
        }
        ok = ::SetCommState(handle, &dcb) != 0;
    }
    if (!ok) {
        DWORD code = ::GetLastError();
        ::CloseHandle(handle);
        return std::unexpected(SerialError{
            Kind::Open,
            fmt::format("{}: setting 115200 8N1: {}", name, detail::system_text(code))});
    }
    return std::make_unique<SystemPort>(std::move(name), handle, std::move(lines));
}

std::optional<std::wstring> host_device_path(std::string_view host_path) {
    // Only wine maps the host's files into Windows paths, through a call of its own.
    using DosName = WCHAR*(CDECL*)(LPCSTR);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto dos_name = kernel == nullptr ? nullptr
                                      : reinterpret_cast<DosName>(reinterpret_cast<void*>(
                                            ::GetProcAddress(kernel, "wine_get_dos_file_name")));
    if (dos_name == nullptr) return std::nullopt;
    std::string host(host_path);
    WCHAR* mapped = dos_name(host.c_str());
    if (mapped == nullptr) return std::nullopt;
    std::wstring out(mapped);
    ::HeapFree(::GetProcessHeap(), 0, mapped);
    return out;
}

}  // namespace detail

namespace system_ports {

const std::string_view kBackendName = "Windows serial ports";

std::expected<std::vector<PortInfo>, SerialError> list() {
    HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return std::unexpected(SerialError{
            Kind::List, fmt::format("listing the serial ports: {}", system_text(::GetLastError()))});
    }
    std::vector<PortInfo> ports;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        auto port_name = registry_text(key, L"PortName");
        ::RegCloseKey(key);
        // The Ports class holds printer ports too; only COM ports are serial ports.
        if (!port_name || !port_name->starts_with(L"COM")) continue;
        PortInfo info;
        info.name = detail::narrow(*port_name);
        if (auto instance = usb_instance(device.DevInst)) {
            if (auto ids = detail::usb_ids(*instance)) {
                info.vendor = ids->vendor;
                info.product = ids->product;
                info.serial_number = ids->serial;
                info.manufacturer = device_text(set, device, SPDRP_MFG);
                info.product_name = device_text(set, device, SPDRP_FRIENDLYNAME);
            }
        }
        ports.push_back(std::move(info));
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return ports;
}

#ifndef KORVANE_SERIAL_SIMULATED_ONLY
std::expected<std::unique_ptr<Port>, SerialError> open(const std::string& name) {
    return detail::open_device(name, detail::device_path(name), nullptr);
}
#endif

}  // namespace system_ports

}  // namespace korvane::serial
