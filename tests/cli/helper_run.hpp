// Runs the Kestrune binary as the OBS module does: a child process whose
// event lines are read from standard output.
#pragma once

#include "kestrune/json_text.hpp"
#include "kestrune/process.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace kestrune::testing {

struct HelperRun {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines; // standard output split into lines

    // Each line decoded as JSON (order kept).
    std::vector<json> events() const;
};

// An isolated home and configuration folder for the helper, set in this
// process's environment so every child inherits them.
void isolate_helper_environment(const std::filesystem::path& home, const std::string& api);

HelperRun run_helper(const std::vector<std::string>& args);

// Where the helper keeps its device record and log under `home`.
std::filesystem::path helper_config_dir(const std::filesystem::path& home);

} // namespace kestrune::testing
