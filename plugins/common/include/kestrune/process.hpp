#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune {

struct RunOptions {
    bool capture = true; // collect standard output and standard error
    bool text = true;    // kept for callers that pass it; output is bytes either way
    std::optional<std::chrono::duration<double>> timeout;
    bool check = false; // a non-zero exit throws ProcessError
};

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A child process ended with a non-zero exit code while `check` was set.
class ProcessError : public std::runtime_error {
  public:
    ProcessError(int exit_code, const std::string& message)
        : std::runtime_error(message), exit_code_(exit_code) {}
    int exit_code() const noexcept { return exit_code_; }

  private:
    int exit_code_;
};

// Runs a program without a console window (Windows) or plainly (elsewhere).
// Throws TimeoutError when the time-out passes (the child is killed) and
// std::system_error when the program cannot be started.
RunResult run_hidden(const std::vector<std::string>& args, const RunOptions& options = {});

} // namespace kestrune
