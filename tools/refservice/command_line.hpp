// The service's command line: one parser for the start and for a reset, so every
// option a test can start the service with also works when it resets a running one.
#pragma once

#include "options.hpp"

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace refsvc {

class CommandLine {
  public:
    CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    CLI::App& app() { return app_; }
    // The options parsed; call after a successful parse.
    Options options() const;

  private:
    CLI::App app_{"Kestrune local reference service"};
    Options opts_;
    bool relative_installer_url_ = false;
};

// Options from defaults and `args` (without a program name); throws OptionError with the
// parser's message when they do not parse.
struct ParsedArgs {
    Options options;
    std::vector<std::string> given; // the flags named, as "--port"
};
ParsedArgs parse_arguments(const std::vector<std::string>& args);

} // namespace refsvc
