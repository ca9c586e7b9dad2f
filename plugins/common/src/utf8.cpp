/*
 * Decodes UTF-8 one sequence at a time and finds places to cut text without splitting a character.
 * Decoding checks the bytes strictly, while the two cutting functions only tell continuation bytes
 * from the rest.
 */
#include "kestrune/utf8.hpp"

namespace kestrune::utf8 {

// `at` must lie inside `text`, since the lead byte is read unchecked. Each continuation adds six
// bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
Sequence decode(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t length = 0;
    char32_t code_point = 0;
    // The second byte's range rules out overlong forms, surrogates and
    // anything above U+10FFFF; later bytes are plain continuations.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code_point = lead & 0x1fU;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code_point = lead & 0x0fU;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code_point = lead & 0x07U;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return {REPLACEMENT, 1, false};
    }
    std::size_t seen = 1;
    while (seen < length && at + seen < text.size()) {
        const unsigned char next = byte(at + seen);
        if (next < (seen == 1 ? low : 0x80) || next > (seen == 1 ? high : 0xbf)) {
            break;
        }
        code_point = (code_point << 6) | (next & 0x3fU);
        ++seen;
    }
    // Broken or cut off: the length covers only the bytes that fitted, so a caller resumes at the
    // offending one. E2 82 41 gives 2.
    if (seen != length) {
        return {REPLACEMENT, seen, false};
    }
    return {code_point, length, true};
}

std::size_t boundary_at_or_before(std::string_view text, std::size_t at) noexcept {
    if (at >= text.size()) {
        return text.size();
    }
    while (at > 0 && is_continuation(static_cast<unsigned char>(text[at]))) {
        --at;
    }
    return at;
}

std::string_view first_characters(std::string_view text, std::size_t count) noexcept {
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // The start of character number `count` + 1 ends the prefix. In "héy" characters start at
        // 0, 1 and 3, so a count of 2 cuts at 3.
        if (!is_continuation(static_cast<unsigned char>(text[at])) && seen++ == count) {
            return text.substr(0, at);
        }
    }
    return text;
}

} // namespace kestrune::utf8
