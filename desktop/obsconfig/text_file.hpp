#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::obsconfig {

// A text file's content as UTF-8, and whether it began with a byte order mark.
struct TextFile {
    std::string text;
    bool bom = false;
};

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// The whole file: a leading UTF-8 byte order mark is dropped and reported,
// invalid sequences become U+FFFD. Throws std::filesystem::filesystem_error.
TextFile read_text_file(const std::filesystem::path& path);

// Replaces the file atomically (temporary file in the same folder, then a
// rename; an existing file keeps its permissions), with the byte order mark
// again when `bom` is set. A symbolic link is followed, not replaced.
void write_text_file(const std::filesystem::path& path, std::string_view text, bool bom);

} // namespace kestrune::obsconfig
