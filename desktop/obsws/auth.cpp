/*
 * Derives the login answer in two SHA-256 rounds; the second one hashes the first one's Base64
 * text, not its raw digest bytes.
 */
#include "obsws/auth.hpp"

#include "kestrune/platform/crypto.hpp"

#include <string>

namespace kestrune::obsws {

std::string auth_string(std::string_view password, std::string_view salt,
                        std::string_view challenge) {
    using platform::base64;
    using platform::sha256;
    const std::string secret = base64(sha256(std::string(password) + std::string(salt)));
    return base64(sha256(secret + std::string(challenge)));
}

} // namespace kestrune::obsws
