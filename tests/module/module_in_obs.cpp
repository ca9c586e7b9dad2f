/*
 * Prepares an isolated OBS home, runs OBS in it and lets a test observe it through its files, log,
 * X display, websocket and /proc entries. The constructor sets up the websocket and a fake
 * `xdg-open`; `install` and `bindClipHotkey` then change files on disk, and `start` sets the
 * environment before it launches OBS, which inherits it. `start` also reads the display name that
 * the window lookups depend on, so those belong between `start` and `stop`. The log readers go
 * back to disk on each call, which lets the waiting methods poll them through `eventually`.
 */
#include "module_in_obs.hpp"

#include "files.hpp"
#include "obsconfig/websocket_config.hpp"
#include "obsws/obs_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace kestrune::testing {
namespace fs = std::filesystem;

namespace {

// Without a newline `find` gives npos, so the whole text comes back; empty text stays empty.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

} // namespace

// Members initialise in the order the class declares them: `service_` reads the arguments from
// `options_` because the parameter has been moved from, and `home_` needs `harness_` to exist
// already.
ModuleInObs::ModuleInObs(ModuleInObsOptions options)
    : options_(std::move(options)), service_(options_.serviceArgs),
      home_(harness_.root() / "home") {
    // `port_` already holds its free port here. The same port later goes to `harness_.start`, and
    // `connect` uses it with this password.
    password_ = obsconfig::enable_websocket(harness_.obs_dir(), std::nullopt, port_).password;
    const fs::path bin = harness_.root() / "bin";
    fs::create_directories(bin);
    // The script appends its first argument as one line to "opened-urls", which `openedUrls` reads
    // back. The temporary stream closes at the end of this statement, so the file is complete
    // before its mode changes.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '"
                                    << (harness_.root() / "opened-urls").string() << "'\n";
    // A file made by ofstream has no execute bit, and a PATH lookup would pass it over.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
}

ModuleInObs::~ModuleInObs() {
    try {
        stop();
    } catch (...) {
        // The harness's own destructor kills what is left.
    }
}

void ModuleInObs::install() {
    install({KESTRUNE_CMAKE, "--install", KESTRUNE_MODULE_QT5_BUILD, "--component",
             "kestrune_obs_module"});
}

void ModuleInObs::install(const std::vector<std::string>& command) {
    std::vector<std::string> args{"env", "HOME=" + home_.string()};
    args.insert(args.end(), command.begin(), command.end());
    const CommandResult installed = run_command(args);
    // A fatal assertion leaves just this function; the calling test carries on unless it checks
    // for the failure itself.
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
}

void ModuleInObs::bindClipHotkey(const std::string& key) {
    nlohmann::json scenes = nlohmann::json::parse(read_text(sceneCollection()));
    // Replaces the hotkey's whole binding list with one entry, so a second call overrides the
    // first instead of adding a key.
    scenes["modules"]["kestrune_hotkey"] = nlohmann::json::array(
        {{{"shift", true}, {"control", true}, {"alt", false}, {"command", false}, {"key", key}}});
    // Opening the stream truncates the file, so the collection has to be read and parsed in full
    // before this.
    std::ofstream(sceneCollection()) << scenes.dump(4);
}

void ModuleInObs::start() {
    if (!options_.helper.empty()) {
        setenv("KESTRUNE_HELPER", options_.helper.c_str(), 1);
    } else if (options_.helperFromBuild) {
        setenv("KESTRUNE_HELPER", KESTRUNE_HELPER_BINARY, 1);
    } else {
        // Clears a value left in this process by an earlier `start` or by the caller's shell,
        // since OBS would inherit it.
        unsetenv("KESTRUNE_HELPER");
    }
    setenv("KESTRUNE_API", service_.url().c_str(), 1);
    const std::string bin = (harness_.root() / "bin").string();
    const char* path = std::getenv("PATH");
    // Keeps a restart from prepending the folder twice: "/usr/bin" becomes "ROOT/bin:/usr/bin" on
    // the first start, and the second finds the prefix at position 0 and leaves PATH alone.
    if (path == nullptr || std::string(path).rfind(bin + ":", 0) != 0) {
        setenv("PATH", (bin + ":" + (path == nullptr ? "/usr/bin:/bin" : path)).c_str(), 1);
    }
    harness_.start(port_);
    // Set after the harness has returned, so when its start throws, `stop` has nothing to do.
    running_ = true;
    // The file holds the bare number: "99" becomes ":99", the form DISPLAY takes.
    display_ = ":" + firstLine(read_text(harness_.root() / "display"));
    obsPid_ = std::atoi(firstLine(read_text(harness_.root() / "obs.pid")).c_str());
}

void ModuleInObs::stop() {
    if (!running_) {
        return;
    }
    // Cleared before the harness stops, so if that throws, the destructor's `stop` returns at once
    // instead of trying again.
    running_ = false;
    harness_.stop();
    display_.clear();
    obsPid_ = 0;
}

fs::path ModuleInObs::profileIni() const {
    return obsDir() / "basic/profiles/Kestrune/basic.ini";
}

fs::path ModuleInObs::sceneCollection() const {
    return obsDir() / "basic/scenes/Kestrune.json";
}

fs::path ModuleInObs::pluginFolder() const {
    return home_ / ".config/obs-studio/plugins/kestrune";
}

fs::path ModuleInObs::helperLog() const {
    return home_ / ".config/Kestrune/logs/helper.log";
}

fs::path ModuleInObs::outputTree() const {
    return home_ / "Videos/Kestrune";
}

fs::path ModuleInObs::newestLog() const {
    fs::path newest;
    std::error_code error;
    // With the error code, a missing logs folder yields an empty range instead of an exception,
    // and the result is an empty path.
    for (const auto& entry : fs::directory_iterator(obsDir() / "logs", error)) {
        if (newest.empty() || entry.last_write_time() > fs::last_write_time(newest)) {
            newest = entry.path();
        }
    }
    return newest;
}

std::string ModuleInObs::logText() const {
    const fs::path log = newestLog();
    return log.empty() ? std::string() : read_text(log);
}

std::vector<std::string> ModuleInObs::moduleLines() const {
    static const std::string marker = "[kestrune] ";
    std::vector<std::string> lines;
    std::istringstream text(logText());
    for (std::string line; std::getline(text, line);) {
        // Cuts everything up to and including the marker: "12:00:01.123: [kestrune] Ready." gives
        // "Ready.". Lines without the marker are dropped.
        if (const auto at = line.find(marker); at != std::string::npos) {
            lines.push_back(line.substr(at + marker.size()));
        }
    }
    return lines;
}

std::optional<std::string> ModuleInObs::waitForModuleLine(const std::string& line,
                                                          std::chrono::milliseconds timeout,
                                                          bool prefix) const {
    std::optional<std::string> found;
    eventually(
        [&] {
            // The search starts at the top of the newest log each time, so a line written before
            // the call also counts. Use `waitForNewModuleLine` when the same text may already be
            // there.
            for (const std::string& candidate : moduleLines()) {
                if (prefix ? candidate.rfind(line, 0) == 0 : candidate == line) {
                    found = candidate;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<std::string>
ModuleInObs::waitForNewModuleLine(const std::string& prefix, std::size_t after,
                                  std::chrono::milliseconds timeout) const {
    std::optional<std::string> found;
    eventually(
        [&] {
            const std::vector<std::string> lines = moduleLines();
            // With `after` = 5 the first line looked at is `lines[5]`, the sixth. A count beyond
            // the end finds nothing until the log grows past it, so a count taken before a restart
            // does not fit the new log.
            for (std::size_t i = after; i < lines.size(); ++i) {
                if (lines[i].rfind(prefix, 0) == 0) {
                    found = lines[i];
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::vector<std::string> ModuleInObs::openedUrls() const {
    std::vector<std::string> urls;
    std::istringstream text(read_text(harness_.root() / "opened-urls"));
    for (std::string line; std::getline(text, line);) {
        urls.push_back(line);
    }
    return urls;
}

std::string ModuleInObs::obsOutput() const {
    return read_text(harness_.root() / "obs.out");
}

CommandResult ModuleInObs::onDisplay(std::vector<std::string> args) const {
    // Going through `env` gives DISPLAY to this one command and leaves the test process's own
    // environment unchanged.
    args.insert(args.begin(), {"env", "DISPLAY=" + display_});
    return run_command(args);
}

std::string ModuleInObs::mainWindow() const {
    const CommandResult found = onDisplay({"xdotool", "search", "--name", "^OBS 29"});
    EXPECT_EQ(found.exit_code, 0) << found.output;
    // The search prints one window id per line and the first is taken. The check above is not
    // fatal, so a failed search still returns here.
    return firstLine(found.output);
}

std::string ModuleInObs::dockWindow() const {
    const auto visibleDock = [this] {
        // A search without a match exits non-zero, which here means "not visible yet" and is no
        // test failure.
        const CommandResult found =
            onDisplay({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"});
        return found.exit_code == 0 ? firstLine(found.output) : std::string();
    };
    std::string dock = visibleDock();
    const std::string main = mainWindow();
    // A key that reaches OBS before its menu is open is lost, and the dock
    // does not show: Escape closes what that try left open, and it goes again.
    for (int attempt = 0; attempt < 3 && dock.empty(); ++attempt) {
        if (attempt > 0) {
            (void)onDisplay({"xdotool", "key", "--window", main, "Escape"});
        }
        // Alt+D opens the Docks menu, Up wraps round to its last entry, and Return toggles that
        // entry. The loop is skipped when the dock is already visible, as the toggle would hide
        // it.
        for (const char* key : {"alt+d", "Up", "Return"}) {
            EXPECT_EQ(onDisplay({"xdotool", "key", "--window", main, key}).exit_code, 0) << key;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        (void)eventually(
            [&] {
                dock = visibleDock();
                return !dock.empty();
            },
            std::chrono::seconds(10));
    }
    return dock;
}

std::unique_ptr<obsws::OBSClient> ModuleInObs::connect() const {
    auto client = std::make_unique<obsws::OBSClient>("127.0.0.1", port_, password_);
    client->connect();
    return client;
}

nlohmann::json ModuleInObs::vendorRequest(obsws::OBSClient& client, const std::string& type) const {
    // No "requestData": the requests read none, and obs-websocket refuses an empty one.
    const json reply =
        client.call("CallVendorRequest", {{"vendorName", "Kestrune"}, {"requestType", type}});
    EXPECT_EQ(reply.value("vendorName", ""), "Kestrune");
    EXPECT_EQ(reply.value("requestType", ""), type);
    // Plain (unordered) JSON: obs-websocket sorts the fields.
    return nlohmann::json::parse(reply.value("responseData", json::object()).dump());
}

namespace {

// Entries in "environ" end in NUL, not newline. Comparing whole entries keeps "HOME=/tmp/a" from
// matching "HOME=/tmp/ab". An unreadable file gives no entries and so false.
bool hasHome(const fs::path& process, const fs::path& home) {
    std::ifstream in(process / "environ", std::ios::binary);
    const std::string wanted = "HOME=" + home.string();
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        if (entry == wanted) {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<int> processesOf(const std::string& program, const fs::path& home) {
    std::vector<int> found;
    std::error_code error;
    // The kernel's "exe" link holds a resolved path, so the program's path must be resolved too
    // before they can be equal.
    const fs::path wanted = fs::weakly_canonical(program, error);
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Processes are the all-digit names in /proc; "self" or "meminfo" are passed over.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        // A process may end during the scan or belong to another user; its link then reads as an
        // empty path and does not match.
        std::error_code unreadable;
        if (fs::read_symlink(entry.path() / "exe", unreadable) == wanted &&
            (home.empty() || hasHome(entry.path(), home))) {
            found.push_back(std::atoi(name.c_str()));
        }
    }
    return found;
}

} // namespace kestrune::testing
