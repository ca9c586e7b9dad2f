#pragma once

#include <cstddef>
#include <string_view>

// The one UTF-8 decoder of the tree: file names, hotkey keys, OBS's text files
// and every cut of text from outside read code points through it.
namespace kestrune::utf8 {

// One sequence of the text: the code point (U+FFFD when malformed), the bytes
// it spans, and whether it is well-formed: the shortest form, no surrogate,
// nothing above U+10FFFF. A malformed sequence spans its longest start that
// could still have been valid (at least one byte), so it becomes a single
// U+FFFD, the substitution most decoders make.
struct Sequence {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

inline constexpr char32_t REPLACEMENT = 0xfffd;

// The sequence that starts at `at` (< text.size()).
Sequence decode(std::string_view text, std::size_t at) noexcept;

// Whether the byte continues a sequence (10xxxxxx) rather than starting one.
constexpr bool is_continuation(unsigned char byte) noexcept {
    return (byte & 0xc0) == 0x80;
}

// The start of the sequence that byte `at` belongs to (`at` itself when it
// starts one, or is the end of the text): where a cut at `at` may fall.
std::size_t boundary_at_or_before(std::string_view text, std::size_t at) noexcept;

// The first `count` characters of the text (each lead byte starts one).
std::string_view first_characters(std::string_view text, std::size_t count) noexcept;

} // namespace kestrune::utf8
