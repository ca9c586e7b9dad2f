// Runs a program without a shell and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace kestrune::testing {

struct CommandResult {
    int exit_code = -1; // -1 when it could not start or did not exit normally
    std::string output; // standard output and standard error together
};

CommandResult run_command(const std::vector<std::string>& args);

} // namespace kestrune::testing
