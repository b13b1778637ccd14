// The bus's Unix-domain socket on a POSIX system.

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "simbus_socket.hpp"

namespace korvane::simbus::detail {

// A blocking Unix-domain stream socket is connected, then read, written, shut down and closed
// through thin wrappers that turn system results into a Transfer or an error text.
std::expected<SocketHandle, std::string> connect_socket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for a final zero byte: where sun_path has 108 bytes, 107 is the
    // longest.
    if (path.size() >= sizeof addr.sun_path) {
        return std::unexpected(fmt::format("the socket path {} is too long", path));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::unexpected(fmt::format("could not make a socket: {}", std::strerror(errno)));
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, because close() may change errno.
        int err = errno;
        ::close(s);
        return std::unexpected(fmt::format("could not connect to {}: {}", path, std::strerror(err)));
    }
    return s;
}

Transfer receive_some(SocketHandle s, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(s, buffer, size);
        if (n > 0) return {.bytes = static_cast<std::size_t>(n)};
        if (n == 0) return {.closed = true};
        // A signal that interrupts the read is no error; the loop reads again.
        if (errno != EINTR) return {.error = std::strerror(errno)};
    }
}

Transfer send_some(SocketHandle s, const char* data, std::size_t size) {
    for (;;) {
        // Without this flag, writing after the peer has closed would raise SIGPIPE, which by
        // default ends the process.
        ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
        if (n >= 0) return {.bytes = static_cast<std::size_t>(n)};
        if (errno != EINTR) return {.error = std::strerror(errno)};
    }
}

void shut_down(SocketHandle s) {
    ::shutdown(s, SHUT_RDWR);
}

void close_socket(SocketHandle s) {
    ::close(s);
}

}  // namespace korvane::simbus::detail
