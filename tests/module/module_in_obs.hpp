// The kestrune module inside a real OBS Studio 29 under Xvfb, for scenario
// tests: the local reference service, an isolated OBS home with the module
// installed into it, the real helper, obs-websocket, xdotool on OBS's display
// and OBS's log.
//
//   kestrune::testing::ModuleInObs obs;          // service up, home prepared,
//   obs.install();                               //   module installed (Qt 5 build)
//   obs.bindClipHotkey();                        // optional: Ctrl+Shift+F9
//   obs.start();                                 // OBS runs, websocket answers
//   auto ws = obs.connect();
//   obs.vendorRequest(*ws, "ClipThat");
//   EXPECT_TRUE(obs.waitForModuleLine("Ready. Press Clip that or your Kestrune hotkey."));
//   obs.stop();                                  // proper shutdown (SIGINT)
//
// While OBS runs, KESTRUNE_HELPER names the built helper and KESTRUNE_API the
// service, unless the options say otherwise; OBS inherits this process's
// environment, so a test may set more (for example PATH) before `start`.
// One object serves one OBS at a time; `start` again after `stop` restarts
// OBS on the same home, as a user restarting OBS would. Pages OBS opens in
// "the default browser" are not opened: an `xdg-open` first on OBS's PATH
// writes them down (`openedUrls`), for a test to open in its own browser.
#pragma once

#include "kestrune/json_text.hpp"
#include "obs_harness.hpp"
#include "obsws/obs_client.hpp"
#include "ref_service.hpp"
#include "run_command.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

struct ModuleInObsOptions {
    // Extra command-line arguments of the reference service.
    std::vector<std::string> serviceArgs;
    // Sets KESTRUNE_HELPER to the helper built with this tree; off lets the
    // module find its helper the way an installed module does.
    bool helperFromBuild = true;
    // Another program in the helper's place (KESTRUNE_HELPER), for a helper
    // that misbehaves; when set, it wins over `helperFromBuild`.
    std::string helper;
};

class ModuleInObs {
  public:
    explicit ModuleInObs(ModuleInObsOptions options = {});
    // Stops OBS (when it runs) and the service; removes the OBS home.
    ~ModuleInObs();
    ModuleInObs(const ModuleInObs&) = delete;
    ModuleInObs& operator=(const ModuleInObs&) = delete;

    // Installs the Qt 5 module (with its helper) into the isolated home with
    // the module's own install rule. Give `command` to install another way; it
    // runs with HOME set to the isolated home. Fails the test when it fails.
    void install();
    void install(const std::vector<std::string>& command);

    // The scene collection carries a binding for the clip hotkey, as OBS
    // saves it: Ctrl+Shift+`key` (libobs's key name). Before `start`.
    void bindClipHotkey(const std::string& key = "OBS_KEY_F9");

    // Starts OBS and waits until its websocket answers; throws with OBS's log
    // when OBS does not come up.
    void start();
    // Ends OBS with SIGINT, so it shuts down properly and saves its files.
    void stop();
    bool running() const { return running_; }
    // OBS's exit status after the last `stop` (128 + N for signal N); -1 unknown.
    int obsExitCode() const { return harness_.exit_code(); }
    // The addresses OBS asked the desktop to open, in order.
    std::vector<std::string> openedUrls() const;

    RefService& service() { return service_; }
    ObsHarness& harness() { return harness_; }
    // The isolated HOME of OBS and of the helpers it starts.
    const std::filesystem::path& home() const { return home_; }
    // The folder that holds global.ini, basic/profiles and basic/scenes.
    const std::filesystem::path& obsDir() const { return harness_.obs_dir(); }
    std::filesystem::path profileIni() const;
    std::filesystem::path sceneCollection() const;
    // Where the module is installed: bin/64bit/kestrune.so and data/.
    std::filesystem::path pluginFolder() const;
    // The helper's own log, "Kestrune/logs/helper.log" in the configuration folder.
    std::filesystem::path helperLog() const;
    // The helper's output tree ("raw", "formatted", "pending").
    std::filesystem::path outputTree() const;
    // The X display OBS runs on (":N"); empty while OBS does not run.
    const std::string& display() const { return display_; }
    // OBS's process id while it runs; 0 otherwise.
    int obsPid() const { return obsPid_; }

    // OBS's newest log file and its whole text (empty when there is none).
    std::filesystem::path newestLog() const;
    std::string logText() const;
    // The module's lines of the newest log, each without the "[kestrune] "
    // prefix and OBS's timestamp, in order.
    std::vector<std::string> moduleLines() const;
    // Waits until one of the module's lines equals `line`, or (with
    // `prefix`) starts with it; the first such line, or nothing.
    std::optional<std::string>
    waitForModuleLine(const std::string& line,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30),
                      bool prefix = false) const;
    // Waits for a module line starting with `prefix` among the lines after
    // the first `after` (take `moduleLines().size()` before acting).
    std::optional<std::string>
    waitForNewModuleLine(const std::string& prefix, std::size_t after,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // What OBS wrote to its standard output and standard error.
    std::string obsOutput() const;
    // OBS's log and output, for a failed test to print.
    std::string diagnostics() const { return harness_.log(); }

    // Runs a program (xdotool, import, ...) on OBS's display.
    CommandResult onDisplay(std::vector<std::string> args) const;
    // The X window id of OBS's main window ("OBS 29..." in its title).
    std::string mainWindow() const;
    // The X window id of the dock's floating window "Kestrune": brought
    // back by OBS, or opened from OBS's Docks menu, where a new dock waits
    // hidden as the last entry. Empty when it does not show.
    std::string dockWindow() const;

    // An identified obs-websocket client of this OBS.
    std::unique_ptr<obsws::OBSClient> connect() const;
    // Sends a request to the vendor "Kestrune" and gives its response data;
    // checks that the reply names the vendor and the request.
    nlohmann::json vendorRequest(obsws::OBSClient& client, const std::string& type) const;

  private:
    ModuleInObsOptions options_;
    RefService service_;
    ObsHarness harness_;
    std::filesystem::path home_;
    int port_ = unused_port();
    std::string password_;
    std::string display_;
    int obsPid_ = 0;
    bool running_ = false;
};

// Asks again every 100 ms until `done` holds or `timeout` has passed; the
// last answer of `done`.
template <typename Check>
bool eventually(Check done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// The ids of the running processes of the executable `program` (a path);
// with `home`, only those whose HOME is that folder, as an OBS of the
// harness gives its children (other tests may run the same program).
std::vector<int> processesOf(const std::string& program, const std::filesystem::path& home = {});

} // namespace kestrune::testing
