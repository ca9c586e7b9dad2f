#pragma once

#include <string>
#include <string_view>

namespace kestrune::obsws {

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64(std::string_view bytes);

// The raw 32-byte SHA-256 digest.
std::string sha256(std::string_view bytes);

// obs-websocket 5's answer to a Hello challenge:
// base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string auth_string(std::string_view password, std::string_view salt,
                        std::string_view challenge);

} // namespace kestrune::obsws
