#include "kestrune/platform/random.hpp"

#include <openssl/rand.h>
#include <stdexcept>
#include <vector>

namespace kestrune::platform {

std::vector<unsigned char> random_bytes(std::size_t count) {
    std::vector<unsigned char> buffer(count);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
        throw std::runtime_error("no secure random source");
    }
    return buffer;
}

std::string random_hex(std::size_t bytes) {
    const std::vector<unsigned char> buffer = random_bytes(bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char byte : buffer) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

} // namespace kestrune::platform
