#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrune::meld {

// The stand-alone helper's command line, after clamping.
struct HelperOptions {
    bool link = false;
    bool unlink = false;
    std::string api; // default_api() unless --api
    std::optional<std::string> clips_dir;
    std::optional<std::string> save_dir;
    int seconds = 60; // clamped to 30..120
    std::string hotkey = "<ctrl>+<alt>+c";
    std::string host = "127.0.0.1";
    int port = 13376;
    std::optional<std::string> layout;
    std::optional<std::string> style;
    std::optional<std::string> font;
};

// The exit code when parsing ended the run: 0 after --help, 2 after an
// error (usage already printed).
struct OptionsExit {
    int code;
};

std::variant<HelperOptions, OptionsExit> parse_helper_options(const std::vector<std::string>& args);

// Prints the usage with `message` as the error, the way a refused argument
// is reported; gives the exit code 2.
int usage_error(const std::string& message);

} // namespace kestrune::meld
