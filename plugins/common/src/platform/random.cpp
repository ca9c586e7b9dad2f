#include "kestrune/platform/random.hpp"

#include "kestrune/platform/crypto.hpp"

// random_bytes comes from the platform's cryptography (crypto_*.cpp).
namespace kestrune::platform {

std::string random_hex(std::size_t bytes) {
    const std::vector<unsigned char> buffer = random_bytes(bytes);
    return hex(std::string(buffer.begin(), buffer.end()));
}

} // namespace kestrune::platform
