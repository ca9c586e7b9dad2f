// The program search along PATH, with each platform's rule for what counts
// as a program.
#include "kestrune/platform/programs.hpp"

#include "kestrune/platform/folders.hpp"
#include "kestrune/platform/text_encoding.hpp"

#if defined(_WIN32)
#include "kestrune/platform/win32.hpp"
#endif

#include <string>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace kestrune::platform {
namespace fs = std::filesystem;

namespace {

bool is_program(const fs::path& candidate) {
    std::error_code error;
    // Checked first because directories usually carry the execute bit too; with the error code, a
    // missing or unreadable path gives false instead of throwing.
    if (!fs::is_regular_file(candidate, error)) {
        return false;
    }
#if defined(_WIN32)
    return true;
#else
    return ::access(candidate.c_str(), X_OK) == 0;
#endif
}

// Keeps empty parts, so "a::b" gives "a", "" and "b", and empty text gives one empty part; callers
// skip those themselves.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

} // namespace

std::optional<fs::path> find_program(std::string_view name) {
    const auto path = env("PATH");
    if (!path || name.empty()) {
        return std::nullopt;
    }
#if defined(_WIN32)
    constexpr char separator = ';';
    std::vector<std::string> extensions{""};
    // A name that has an extension is tried only as it stands; "tool" is tried bare, then with
    // each PATHEXT entry in order.
    if (utf8_path(name).extension().empty()) {
        for (auto& ext : split(env("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"), ';')) {
            if (!ext.empty()) {
                extensions.push_back(ext);
            }
        }
    }
#else
    constexpr char separator = ':';
    const std::vector<std::string> extensions{""};
#endif
    for (const auto& dir : split(*path, separator)) {
        // An empty entry in PATH traditionally means the current directory, which is left out of
        // the search here.
        if (dir.empty()) {
            continue;
        }
        // All extensions are tried in one directory before the next, so PATH order outranks
        // extension order.
        for (const auto& ext : extensions) {
            const fs::path candidate = utf8_path(dir) / utf8_path(std::string(name) + ext);
            if (is_program(candidate)) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

fs::path system_program(std::string_view name) {
#if defined(_WIN32)
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // Zero means failure, and a value of MAX_PATH or more is the size needed, with no usable path
    // in the buffer. Either way the bare name is returned, as on other platforms.
    if (length > 0 && length < MAX_PATH) {
        return fs::path(std::wstring(folder, length)) / utf8_path(std::string(name) + ".exe");
    }
#endif
    return utf8_path(name);
}

} // namespace kestrune::platform
