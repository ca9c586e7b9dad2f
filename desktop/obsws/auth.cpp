#include "obsws/auth.hpp"

#include <openssl/evp.h>
#include <stdexcept>
#include <string>

namespace kestrune::obsws {

std::string base64(std::string_view bytes) {
    // Four output characters per three input bytes, plus the terminating NUL
    // EVP_EncodeBlock writes.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string auth_string(std::string_view password, std::string_view salt,
                        std::string_view challenge) {
    const std::string secret = base64(sha256(std::string(password) + std::string(salt)));
    return base64(sha256(secret + std::string(challenge)));
}

} // namespace kestrune::obsws
