#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kestrune {

// ASCII-only text helpers for configuration keys and typed shortcuts, where
// locale rules must not apply (a Turkish locale must not change "i").

inline constexpr std::string_view ascii_blanks = " \t\n\r\f\v";

inline std::string_view ascii_trim(std::string_view text) {
    const auto first = text.find_first_not_of(ascii_blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(ascii_blanks);
    return text.substr(first, last - first + 1);
}

inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return ascii_lower(c); });
    return text;
}

} // namespace kestrune
