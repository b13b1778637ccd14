#include "korvane/app/random.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace korvane::app {

std::uint64_t secure_random_u64() {
    unsigned char bytes[8];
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
