// The Windows Installer on Windows: msiexec from the system folder, started by its full path with
// CreateProcessW (no shell), its exit polled with the runtime's timer so that an abort ends the
// wait.

#include "korvane/sys/installer.hpp"
#include "windows_text.hpp"

namespace korvane::sys {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// The installer's process handle, closed however the wait ends: an abort destroys the waiting
// frame at its sleep, and the installer goes on by itself.
class ProcessHandle {
  public:
    explicit ProcessHandle(HANDLE handle) : handle_(handle) {}
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle() { CloseHandle(handle_); }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// The usual quoting of one program argument: in double quotes when it holds a blank or a quote,
// with the backslashes before a quote (and before the closing quote) doubled.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

std::expected<std::filesystem::path, SysError> system_msiexec() {
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::unexpected(detail::last_error());
    return std::filesystem::path(folder) / L"msiexec.exe";
}

}  // namespace

std::uint32_t installer_exit_code(int wait_status) {
    return static_cast<std::uint32_t>(wait_status);
}

rt::Async<std::expected<std::uint32_t, SysError>> run_installer(Options, InstallerCommand command) {
    auto program = system_msiexec();
    if (!program) co_return std::unexpected(program.error());
    std::wstring line = quoted(program->wstring());
    for (const auto& a : command.arguments) line += L" " + quoted(detail::wide(a));
    if (command.verbatim) line += L" " + detail::wide(*command.verbatim);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        co_return std::unexpected(detail::last_error());
    }
    CloseHandle(process.hThread);
    const ProcessHandle installer(process.hProcess);
    for (;;) {
        const DWORD state = WaitForSingleObject(installer.get(), 0);
        if (state == WAIT_FAILED) co_return std::unexpected(detail::last_error());
        if (state == WAIT_OBJECT_0) {
            DWORD code = 0;
            if (!GetExitCodeProcess(installer.get(), &code)) {
                co_return std::unexpected(detail::last_error());
            }
            co_return static_cast<std::uint32_t>(code);
        }
        co_await rt::sleep_for(kPollInterval);
    }
}

std::expected<std::filesystem::path, SysError> own_executable() {
    std::wstring buffer(512, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::unexpected(detail::last_error());
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace korvane::sys
