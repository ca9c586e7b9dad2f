/*
 * Reads and writes text files so that an edit in between keeps the byte order mark and the line
 * ends. Reading splits off the mark and passes the rest through sanitize_utf8, which walks the
 * bytes one sequence at a time; the caller hands the reported mark back when writing. Writing
 * resolves a symbolic link first and then replaces the target in one step.
 */
#include "obsconfig/text_file.hpp"

#include "kestrune/platform/files.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace kestrune::obsconfig {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view bom_bytes = "\xEF\xBB\xBF";
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The UTF-8 sequence starting at `at`: how many bytes it spans and whether it
// is well-formed. A broken one spans its longest valid-looking start, so it
// becomes a single U+FFFD, the substitution most decoders make.
struct Sequence {
    std::size_t length;
    bool valid;
};

// The bytes E2 82 41 give {2, false}: E2 asks for three bytes, 82 fits and 41 does not, so 41 is
// left to be read as a character of its own. `at` must lie inside `bytes`.
Sequence sequence_at(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return {1, true};
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // C0 and C1 could only start overlong forms, so they end in the last branch with stray
    // continuation bytes and F5 to FF.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
        high = lead == 0xed ? 0x9f : 0xbf; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf; // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t seen = 1;
    while (seen < length && at + seen < bytes.size()) {
        const unsigned char next = byte(at + seen);
        // Only the second byte has a narrowed range; later ones may be anything from 80 to BF.
        const unsigned char lower = seen == 1 ? low : 0x80;
        const unsigned char upper = seen == 1 ? high : 0xbf;
        if (next < lower || next > upper) {
            break;
        }
        ++seen;
    }
    return {seen, seen == length};
}

} // namespace

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Sequence sequence = sequence_at(bytes, at);
        if (sequence.valid) {
            out.append(bytes.substr(at, sequence.length));
        } else {
            out += replacement;
        }
        // The length is at least 1 even for a broken sequence, so the loop always advances.
        at += sequence.length;
    }
    return out;
}

TextFile read_text_file(const fs::path& path) {
    // Binary mode keeps "\r\n" as it stands, so writing the text back does not change the line
    // ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw fs::filesystem_error("cannot read", path,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    TextFile file;
    std::string_view rest = bytes;
    if (rest.substr(0, bom_bytes.size()) == bom_bytes) {
        file.bom = true;
        rest.remove_prefix(bom_bytes.size());
    }
    file.text = sanitize_utf8(rest);
    return file;
}

void write_text_file(const fs::path& path, std::string_view text, bool bom) {
    // The rename would put a plain file in place of the link, so the link's target is written
    // instead.
    const fs::path target = fs::is_symlink(path) ? fs::canonical(path) : path;
    std::string content;
    content.reserve(text.size() + bom_bytes.size());
    if (bom) {
        content += bom_bytes;
    }
    content += text;
    platform::write_file_atomic(target, content, /*owner_only=*/false);
}

} // namespace kestrune::obsconfig
