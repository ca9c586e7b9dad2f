// A real OBS Studio for tests, driven through obs_harness.sh: an isolated OBS
// home in a temporary folder, OBS under Xvfb, stopped properly at the end.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kestrune::testing {

class ObsHarness {
  public:
    // Makes a temporary root and writes a fresh OBS home there (no websocket
    // settings yet, Replay Buffer off in the profile).
    ObsHarness();
    // Stops OBS and Xvfb if they still run and removes the root.
    ~ObsHarness();
    ObsHarness(const ObsHarness&) = delete;
    ObsHarness& operator=(const ObsHarness&) = delete;

    // Starts OBS; returns once its websocket answers on `port`. Throws with
    // OBS's log when it does not come up.
    void start(int port);
    // Ends OBS with a proper shutdown, so it writes its files back.
    void stop();
    // OBS's exit status after the last stop (128 + N for signal N); -1 when unknown.
    int exit_code() const { return exit_code_; }
    // OBS's newest log and standard output, for a failed test to print.
    std::string log() const;

    const std::filesystem::path& root() const { return root_; }
    // The folder that holds global.ini.
    const std::filesystem::path& obs_dir() const { return obs_dir_; }
    const std::filesystem::path& recordings() const { return recordings_; }

  private:
    std::map<std::string, std::string> run(const std::string& verb,
                                           const std::string& extra = "") const;

    std::filesystem::path root_;
    std::filesystem::path obs_dir_;
    std::filesystem::path recordings_;
    bool running_ = false;
    int exit_code_ = -1;
};

// A loopback TCP port nobody listens on right now.
int unused_port();

} // namespace kestrune::testing
