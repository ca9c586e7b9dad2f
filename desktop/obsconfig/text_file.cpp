#include "obsconfig/text_file.hpp"

#include "kestrune/platform/files.hpp"
#include "kestrune/utf8.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace kestrune::obsconfig {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view bom_bytes = "\xEF\xBB\xBF";
constexpr std::string_view replacement = "\xEF\xBF\xBD";

} // namespace

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const utf8::Sequence sequence = utf8::decode(bytes, at);
        if (sequence.valid) {
            out.append(bytes.substr(at, sequence.length));
        } else {
            out += replacement;
        }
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
