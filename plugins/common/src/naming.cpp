/*
 * Turns free text into a short file name and finds a path that is not yet in use. Text is decoded
 * to code points, filtered, trimmed and cut there, and only then encoded again. The two path
 * functions share one numbered search and differ in the test they hand it: one only looks, the
 * other creates the file as its test.
 */
#include "kestrune/platform/files.hpp"
#include "kestrune/storage.hpp"
#include "kestrune/utf8.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace kestrune {
namespace fs = std::filesystem;

namespace {

// Decodes one UTF-8 sequence at `pos`; malformed bytes count as one code point each.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const utf8::Sequence sequence = utf8::decode(text, pos);
    pos += sequence.valid ? sequence.length : 1;
    return sequence.code_point;
}

// For example U+00E9 becomes c3 a9: the top bits go in the lead byte, then six bits in each
// following byte.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Unicode letters and digits, judged by the C.UTF-8 tables whatever the
// process locale is; without those tables every non-ASCII character counts.
bool is_word(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
               cp == '_';
    }
#if defined(__GLIBC__)
    // Made once, on the first non-ASCII character, and kept for the life of the process.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) {
        return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
    }
#endif
    return cp != 0xfffd;
}

} // namespace

// A run of other characters becomes a single underscore: "Boss fight!! #2" gives "Boss_fight_2".
std::string safe_name(std::string_view text) {
    std::u32string kept;
    bool in_run = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = next_code_point(text, pos);
        if (is_word(cp) || cp == '.' || cp == '-') {
            kept += cp;
            in_run = false;
        } else if (!in_run) {
            kept += U'_';
            in_run = true;
        }
    }
    // Empty text, or text that leaves nothing but underscores, still needs a name.
    const auto first = kept.find_first_not_of(U'_');
    if (first == std::u32string::npos) {
        return "clip";
    }
    // Trimmed before the cut, so leading underscores use up none of the 40. The limit counts code
    // points, so no character is split, and the result can reach 160 bytes.
    kept = kept.substr(first, kept.find_last_not_of(U'_') - first + 1).substr(0, 40);
    std::string out;
    for (char32_t cp : kept) {
        append_utf8(out, cp);
    }
    return out;
}

namespace {

// Tries the path itself, then numbers from 2 before the extension: clip.mp4, clip-2.mp4,
// clip-3.mp4.
template <typename Taken> fs::path first_free(const fs::path& path, Taken taken) {
    if (!taken(path)) {
        return path;
    }
    const fs::path folder = path.parent_path();
    const fs::path stem = path.stem();
    const fs::path extension = path.extension();
    for (int n = 2;; ++n) {
        // Joined as paths, never through narrow text, so any name survives.
        fs::path candidate = folder / stem;
        candidate += "-" + std::to_string(n);
        candidate += extension;
        if (!taken(candidate)) {
            return candidate;
        }
    }
}

} // namespace

fs::path unique(const fs::path& path) {
    return first_free(path, [](const fs::path& p) {
        std::error_code ignored;
        // The link itself is examined, so a dangling symlink counts as taken, and so does a path
        // whose status cannot be read.
        return fs::symlink_status(p, ignored).type() != fs::file_type::not_found;
    });
}

// The test is the creation itself, so there is no gap between finding a name and claiming it.
fs::path reserve_unique(const fs::path& path) {
    return first_free(path, [](const fs::path& p) { return !platform::create_exclusive(p); });
}

} // namespace kestrune
