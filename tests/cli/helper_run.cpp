/*
 * Starts KESTRUNE_BINARY with run_hidden, waits for its result and returns the exit code with both
 * output streams. It sets no environment for the child itself, so isolate_helper_environment has
 * to come before run_helper.
 */
#include "helper_run.hpp"

#include <cstdlib>
#include <sstream>

namespace kestrune::testing {

std::vector<json> HelperRun::events() const {
    std::vector<json> decoded;
    for (const auto& line : lines) {
        // The parse throws on a line that is not JSON, so stray text on standard output fails the
        // calling test.
        decoded.push_back(json::parse(line));
    }
    return decoded;
}

void isolate_helper_environment(const std::filesystem::path& home, const std::string& api) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("KESTRUNE_API", api.c_str(), 1);
    // The device record stays in its file; the keyring path has tests of its own.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

std::filesystem::path helper_config_dir(const std::filesystem::path& home) {
    return home / "config" / "Kestrune";
}

HelperRun run_helper(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KESTRUNE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout = std::chrono::seconds(120);
    const RunResult result = run_hidden(argv, options);
    HelperRun run{result.exit_code, result.out, result.err, {}};
    std::istringstream stream(result.out);
    // A last line without a newline is still kept, and empty output gives no lines at all.
    for (std::string line; std::getline(stream, line);) {
        run.lines.push_back(line);
    }
    return run;
}

} // namespace kestrune::testing
