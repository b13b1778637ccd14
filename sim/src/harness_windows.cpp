// The simulator for Windows tests, which run under wine: the simulator is the Linux program
// (there is no Windows build of it), which wine starts on the host's side. Such a process gets
// none of our handles and gives back no handle of its own, so it is controlled over a loopback
// TCP connection (korvane-sim --tcp), and applications reach the bus through its loopback port,
// as wine has no AF_UNIX sockets. It ends when that connection closes.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness_process.hpp"
#include "korvane/core/json.hpp"

namespace korvane::sim {

namespace {

// A host path as wine's drive Z: (the host's root) shows it.
std::string host_to_windows(std::string_view path) {
    std::string out = "Z:";
    for (char c : path) out += c == '/' ? '\\' : c;
    return out;
}

std::wstring wide(std::string_view text) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// A folder of the host's /tmp no other simulator of this machine uses.
std::string make_host_folder() {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string dir = fmt::format("/tmp/korvane-sim-w{}-{}-{}", ::GetCurrentProcessId(),
                                      counter.fetch_add(1), ::GetTickCount64() % 100000);
        if (::CreateDirectoryW(wide(host_to_windows(dir)).c_str(), nullptr)) return dir;
    }
    throw SimulatorError("cannot make a folder for the bus");
}

void remove_host_folder(const std::string& dir) {
    for (const char* name : {"/ports", "/ports.partial", "/bus.sock"}) {
        ::DeleteFileW(wide(host_to_windows(dir + name)).c_str());
    }
    ::RemoveDirectoryW(wide(host_to_windows(dir)).c_str());
}

}  // namespace

struct Simulator::Process {
    std::string dir;
    SOCKET control = INVALID_SOCKET;

    ~Process() {
        if (control != INVALID_SOCKET) {
            // Closing the control connection ends the simulator, which then removes its socket.
            ::shutdown(control, SD_SEND);
            ::closesocket(control);
            auto socket = wide(host_to_windows(dir + "/bus.sock"));
            auto deadline = std::chrono::steady_clock::now() + detail::kGuard;
            while (::GetFileAttributesW(socket.c_str()) != INVALID_FILE_ATTRIBUTES &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!dir.empty()) remove_host_folder(dir);
    }
};

void Simulator::ProcessEnd::operator()(Process* process) const {
    delete process;
}

namespace detail {

Simulator::Process* start_simulator(const std::string& program, std::string& socket_address) {
    static const bool winsock = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!winsock) throw SimulatorError("cannot start Windows Sockets");
    auto process = std::make_unique<Simulator::Process>();
    process->dir = make_host_folder();
    const std::string ports = process->dir + "/ports";

    std::wstring image = wide(host_to_windows(program));
    std::wstring command = wide(fmt::format("\"{}\" --socket {}/bus.sock --tcp {}",
                                            host_to_windows(program), process->dir, ports));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(image.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &info)) {
        throw SimulatorError(fmt::format("cannot start {}: error {}", program, ::GetLastError()));
    }
    // A host program has no Windows process behind it; wine gives no handle then.
    if (info.hProcess != nullptr) ::CloseHandle(info.hProcess);
    if (info.hThread != nullptr) ::CloseHandle(info.hThread);

    // The simulator names its ports in the file once it listens.
    std::wstring ports_path = wide(host_to_windows(ports));
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
        std::ifstream in{std::filesystem::path(ports_path)};
        if (in) {
            std::stringstream all;
            all << in.rdbuf();
            text = all.str();
            if (!text.empty()) break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw SimulatorError("the simulator did not listen in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto parsed = json::parse(text);
    const json::Value* bus = parsed ? parsed->find("bus") : nullptr;
    const json::Value* control = parsed ? parsed->find("control") : nullptr;
    auto bus_port = bus ? bus->as_u64() : std::nullopt;
    auto control_port = control ? control->as_u64() : std::nullopt;
    if (!bus_port || !control_port || *bus_port > 0xFFFF || *control_port > 0xFFFF) {
        throw SimulatorError("the simulator named no ports");
    }
    socket_address = fmt::format("tcp:127.0.0.1:{}", *bus_port);

    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw SimulatorError("cannot make a socket for the simulator");
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = ::htons(static_cast<std::uint16_t>(*control_port));
    at.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::closesocket(s);
        throw SimulatorError("cannot connect to the simulator's control port");
    }
    BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    process->control = s;
    return process.release();
}

void write_all(Simulator::Process& process, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        int n = ::send(process.control, text.data() + done, static_cast<int>(text.size() - done), 0);
        if (n <= 0) throw SimulatorError("cannot write to the simulator");
        done += static_cast<std::size_t>(n);
    }
}

std::size_t read_some(Simulator::Process& process, char* buffer, std::size_t size,
                      std::chrono::milliseconds limit) {
    WSAPOLLFD p{process.control, POLLRDNORM, 0};
    int n = ::WSAPoll(&p, 1, static_cast<int>(limit.count()));
    if (n <= 0) return 0;
    int got = ::recv(process.control, buffer, static_cast<int>(size), 0);
    if (got <= 0) throw SimulatorError("the simulator ended");
    return static_cast<std::size_t>(got);
}

}  // namespace detail

}  // namespace korvane::sim
