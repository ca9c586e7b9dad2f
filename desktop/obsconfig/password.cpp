#include "obsconfig/password.hpp"

#include "kestrune/platform/random.hpp"

#include <string_view>

namespace kestrune::obsconfig {

std::string gen_password(std::size_t length) {
    constexpr std::string_view alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Bytes at or above the largest multiple of 62 are dropped, so that every
    // character is equally likely.
    constexpr unsigned limit = 256 - 256 % alphabet.size();
    std::string password;
    password.reserve(length);
    while (password.size() < length) {
        for (unsigned char byte : platform::random_bytes(length)) {
            if (byte < limit && password.size() < length) {
                password += alphabet[byte % alphabet.size()];
            }
        }
    }
    return password;
}

} // namespace kestrune::obsconfig
