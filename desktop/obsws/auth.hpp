#pragma once

#include <string>
#include <string_view>

namespace kestrune::obsws {

// obs-websocket 5's answer to a Hello challenge:
// base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string auth_string(std::string_view password, std::string_view salt,
                        std::string_view challenge);

} // namespace kestrune::obsws
