// The Kestrune binary as a child process, as the OBS module runs it: its own
// home and configuration folder, event lines read from standard output, and
// the ability to kill it mid-job.
#pragma once

#include "kestrune/json_text.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrune::testing {

// The signal that kills outright. Windows has no signals: there kill() ends
// the child with TerminateProcess whatever the number, and wait() still gives
// minus the number.
#if defined(SIGKILL)
inline constexpr int hard_kill = SIGKILL;
#else
inline constexpr int hard_kill = 9;
#endif

struct HelperEnv {
    // HOME; the configuration base (XDG_CONFIG_HOME, on Windows APPDATA) is
    // home/config, and the temporary folder (TMPDIR, TEMP and TMP) home/tmp.
    std::filesystem::path home;
    std::string api;                          // KESTRUNE_API
    std::optional<std::string> path;          // PATH, when it must differ from ours
    std::map<std::string, std::string> extra; // further variables (KESTRUNE_TEST_READ_LIMIT …)
    bool session_bus = false; // keep DBUS_SESSION_BUS_ADDRESS (a private bus of the test's)
};

// The path of the Kestrune binary under test.
std::string kestrune_binary();

// The configuration folder the helper uses under `home`.
std::filesystem::path helper_config(const std::filesystem::path& home);

// Writes a linked device record where the helper reads it.
void link_helper(const std::filesystem::path& home, const json& record);

class HelperProcess {
  public:
    // Runs the Kestrune binary with `args`; `program` runs another program
    // (a shell that starts the helper in some odd way) in the same home.
    HelperProcess(const std::vector<std::string>& args, const HelperEnv& env,
                  const std::string& program = kestrune_binary());
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return pid_; }
    void kill(int signal) const;
    // Waits for the end; the exit code, or minus the signal that ended it.
    int wait(std::chrono::seconds limit = std::chrono::seconds(240));

    // The child's peak resident memory in KiB, once wait() has returned.
    long peak_kib() const { return peak_kib_; }

    std::string out() const; // standard output so far
    std::string err() const; // standard error so far
    std::vector<std::string> lines() const;
    std::vector<json> events() const; // each line decoded (key order kept)

  private:
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    pid_t pid_ = -1;
#if defined(_WIN32)
    void* process_ = nullptr; // the process handle
    mutable int killed_by_ = 0;
#endif
    std::optional<int> exit_;
    long peak_kib_ = 0;
};

struct HelperResult {
    int exit_code;
    std::vector<std::string> lines;
    std::vector<json> events;
    std::string err;
};

HelperResult run_helper(const std::vector<std::string>& args, const HelperEnv& env);

} // namespace kestrune::testing
