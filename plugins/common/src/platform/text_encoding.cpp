/*
 * Converts between UTF-8 strings and filesystem paths, and returns the program's arguments without
 * the program name.
 */
#include "kestrune/platform/text_encoding.hpp"

#if defined(_WIN32)
#include "kestrune/platform/win32.hpp"
#include "platform/wide_text.hpp"

#include <shellapi.h>
#endif

namespace kestrune::platform {

std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::vector<std::string> program_arguments(int argc, char** argv) {
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    int count = 0;
    // Windows gives argv in the ANSI code page, which can lose characters, so the arguments come
    // from the UTF-16 command line.
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (wide != nullptr) {
        for (int i = 1; i < count; ++i) {
            args.push_back(narrow(wide[i]));
        }
        LocalFree(wide);
    }
    return args;
#else
    // With argc 0 there is no program name to skip, and both iterators stay at argv.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
}

} // namespace kestrune::platform
