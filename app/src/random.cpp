#include "korvane/app/random.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <random>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace korvane::app {

std::uint64_t secure_random_u64() {
    unsigned char bytes[8];
#if defined(__linux__)
    // The kernel's generator, without the set-up of OpenSSL's own (a start-up pays for that
    // before its first frame otherwise).
    if (getrandom(bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes)) {
        std::uint64_t out;
        std::memcpy(&out, bytes, sizeof out);
        return out;
    }
#endif
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // OpenSSL's generator could not be seeded; the system's device is the same source.
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) | device();
    }
    std::uint64_t out;
    std::memcpy(&out, bytes, sizeof out);
    return out;
}

}  // namespace korvane::app
