#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune::cli {

// The flags that select the helper face, in their documented order.
inline constexpr std::array<std::string_view, 13> CLI_FLAGS = {
    "--status",   "--link",         "--process",        "--recent",          "--unlink",
    "--selftest", "--check-update", "--install-update", "--download-update", "--preview",
    "--chat-get", "--chat-set",     "--poll-triggers"};

// True when some argument is exactly one of CLI_FLAGS.
bool wants_helper(const std::vector<std::string>& args);

struct HelperArgs {
    std::string command;              // the one flag of CLI_FLAGS given
    std::optional<std::string> value; // FILE of --process, JSON of --chat-set
    int seconds = 60;
    std::optional<std::string> layout;
    std::optional<std::string> style;
    std::optional<std::string> font;
    std::optional<std::string> caption_position;
    std::string scene = "obs";
    std::optional<std::string> save_dir;
    bool no_browser = false;
};

// The parser's verdict when it did not produce arguments: the exit code to end
// with (0 after --help, 2 after an error). Usage and help are already printed.
struct ParseExit {
    int code;
};

std::variant<HelperArgs, ParseExit> parse_args(const std::vector<std::string>& args);

// The "run ..." log line: arguments joined by spaces, paths masked as "<path>".
std::string run_line(const std::vector<std::string>& args);

} // namespace kestrune::cli
