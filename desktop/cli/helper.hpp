#pragma once

#include "command_line.hpp"
#include "kestrune/client.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <spdlog/logger.h>
#include <string>
#include <vector>

namespace kestrune::cli {

using UrlOpener = std::function<void(const std::string& url)>;

// What every command handler gets.
struct HelperContext {
    const HelperArgs& args;
    Kestrune& client;
    spdlog::logger& log;
    UrlOpener open_url;
    std::optional<std::filesystem::path> ffmpeg;
};

// The helper face: never lets a failure escape; gives the exit code.
int helper_main(const std::vector<std::string>& args);

// What `run` does once the command is done: give its exit code, or end the
// process at once with it.
enum class WhenDone { give_code, end_process };

// Parses, prepares and dispatches one command. The client, URL opener and
// ffmpeg path may be given by tests.
int run(const std::vector<std::string>& args, Kestrune* client = nullptr, UrlOpener open_url = {},
        std::optional<std::filesystem::path> ffmpeg = std::nullopt,
        WhenDone when_done = WhenDone::give_code);

// Flushes standard output and ends the process with `code` at once: no
// destructors, no exit handlers.
[[noreturn]] void end_process(int code);

// The service client a helper run uses: output root from --save-dir, source
// "obs", log lines to the helper log.
Kestrune make_helper_client(const HelperArgs& args, spdlog::logger& log);

} // namespace kestrune::cli
