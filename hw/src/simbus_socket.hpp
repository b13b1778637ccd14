#pragma once
// The stream socket under the simulated bus's client: connected to the bus's address, read and
// written by the client's two threads, shut down to wake them. The POSIX form reaches a
// Unix-domain socket; the Windows form reaches the same through AF_UNIX, or a loopback TCP port
// written `tcp:127.0.0.1:PORT` (the bus's port for a system without AF_UNIX, such as wine).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace korvane::simbus::detail {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// Connects to the bus at `address`, or says why not in the words of the client's error.
std::expected<SocketHandle, std::string> connect_socket(const std::string& address);

// What a read or write did: bytes moved, the peer's close (0 bytes read), or the system's words.
struct Transfer {
    std::size_t bytes = 0;
    bool closed = false;
    std::string error;  // empty on success
};

Transfer receive_some(SocketHandle s, char* buffer, std::size_t size);
Transfer send_some(SocketHandle s, const char* data, std::size_t size);

// Wakes the threads blocked on the socket; they then see it closed.
void shut_down(SocketHandle s);
void close_socket(SocketHandle s);

}  // namespace korvane::simbus::detail
