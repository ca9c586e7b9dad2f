// What both platforms' run_hidden share: the argument check, the time-out
// message and the `check` rule on the exit code.
#pragma once

#include "kestrune/process.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

namespace kestrune::process_outcome {

inline void require_program(const std::vector<std::string>& args) {
    if (args.empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "run_hidden: no program");
    }
}

inline std::string describe_timeout(const std::string& program,
                                    std::chrono::duration<double> limit) {
    return program + " timed out after " + std::to_string(std::lround(limit.count())) + " s";
}

inline RunResult finish(RunResult result, const std::vector<std::string>& args,
                        const RunOptions& options) {
    if (options.check && result.exit_code != 0) {
        throw ProcessError(result.exit_code,
                           args.front() + " exited with " + std::to_string(result.exit_code));
    }
    return result;
}

} // namespace kestrune::process_outcome
