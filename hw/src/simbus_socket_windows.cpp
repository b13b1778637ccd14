// The bus's socket on Windows: AF_UNIX (Windows 10 and later) at a path, or a loopback TCP port.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "simbus_socket.hpp"

namespace korvane::simbus::detail {

namespace {

std::string system_text(int code) {
    char* text = nullptr;
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, static_cast<DWORD>(code), 0,
                               reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n > 0 ? std::string(text, n) : fmt::format("error {}", code);
    if (text != nullptr) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
        out.pop_back();
    }
    return out;
}

bool winsock_started() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

constexpr std::string_view kTcpPrefix = "tcp:127.0.0.1:";

// The port of a `tcp:127.0.0.1:PORT` address; nothing for a path. Only the loopback address is
// taken: the bus is a local test device, never reached over a network.
std::optional<std::uint16_t> loopback_port(std::string_view address) {
    if (!address.starts_with(kTcpPrefix)) return std::nullopt;
    std::string_view digits = address.substr(kTcpPrefix.size());
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0) return std::nullopt;
    return port;
}

}  // namespace

std::expected<SocketHandle, std::string> connect_socket(const std::string& address) {
    if (!winsock_started()) return std::unexpected(std::string("could not start Windows Sockets"));
    sockaddr_storage storage{};
    int length = 0;
    int family = AF_UNIX;
    if (address.starts_with("tcp:")) {
        auto port = loopback_port(address);
        if (!port) {
            return std::unexpected(
                fmt::format("{} is not a loopback address (tcp:127.0.0.1:PORT)", address));
        }
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = ::htons(*port);
        in->sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
        family = AF_INET;
    } else {
        auto* un = reinterpret_cast<sockaddr_un*>(&storage);
        if (address.size() >= sizeof un->sun_path) {
            return std::unexpected(fmt::format("the socket path {} is too long", address));
        }
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, address.data(), address.size());
        length = sizeof(sockaddr_un);
    }
    SOCKET s = ::WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        // A system without AF_UNIX (wine) refuses the socket itself: the address still cannot
        // be reached, and the words say which.
        return std::unexpected(fmt::format("could not connect to {}: {}", address,
                                           system_text(::WSAGetLastError())));
    }
    if (::connect(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        int err = ::WSAGetLastError();
        ::closesocket(s);
        return std::unexpected(
            fmt::format("could not connect to {}: {}", address, system_text(err)));
    }
    if (family == AF_INET) {
        // Requests are single lines, each answered before much else is sent.
        BOOL on = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    return static_cast<SocketHandle>(s);
}

Transfer receive_some(SocketHandle s, char* buffer, std::size_t size) {
    int n = ::recv(static_cast<SOCKET>(s), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (n > 0) return {.bytes = static_cast<std::size_t>(n)};
    if (n == 0) return {.closed = true};
    int err = ::WSAGetLastError();
    // A shutdown of our own ends a blocked receive with an abort, which is a close here.
    if (err == WSAESHUTDOWN || err == WSAECONNABORTED || err == WSAEINTR) return {.closed = true};
    return {.error = system_text(err)};
}

Transfer send_some(SocketHandle s, const char* data, std::size_t size) {
    int n = ::send(static_cast<SOCKET>(s), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (n >= 0) return {.bytes = static_cast<std::size_t>(n)};
    return {.error = system_text(::WSAGetLastError())};
}

void shut_down(SocketHandle s) {
    ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

void close_socket(SocketHandle s) {
    ::closesocket(static_cast<SOCKET>(s));
}

}  // namespace korvane::simbus::detail
