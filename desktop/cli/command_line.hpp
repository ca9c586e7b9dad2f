#pragma once

#include "command_table.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune::cli {

// True when some argument is exactly one of CLI_FLAGS.
bool wants_helper(const std::vector<std::string>& args);

struct HelperArgs {
    std::string command;              // the one flag of CLI_FLAGS given
    std::optional<std::string> value; // the value of a command that takes one
    int seconds = 60;
    std::optional<std::string> layout;
    std::optional<std::string> style;
    std::optional<std::string> font;
    std::optional<std::string> caption_position;
    std::string scene = "obs";
    std::optional<std::string> save_dir;
    bool no_browser = false;
    // --process and --retry: the most kbit/s a clip upload may take.
    std::optional<std::uint64_t> upload_kbps;
    // --process: the clip is kept and parked for after the stream, not sent.
    bool keep_for_later = false;
    // --process and --retry: OBS is streaming, so kept clips stay parked.
    bool live = false;
    // --process and --retry also print a clip's stages ("progress" events).
    bool progress = false;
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
