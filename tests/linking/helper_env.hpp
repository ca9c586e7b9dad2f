// Runs the Kestrune binary as the OBS module would, with its configuration and
// home folders in a temporary folder and a chosen service address.
#pragma once

#include "kestrune/json_text.hpp"
#include "temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace linktest {

// Points HOME, XDG_CONFIG_HOME and KESTRUNE_API of this process (and so of
// every child it starts) somewhere private, and puts them back afterwards.
class HelperEnv {
  public:
    explicit HelperEnv(const std::string& api) {
        set("HOME", (dir_.path() / "home").string());
        set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
        set("KESTRUNE_API", api);
        std::filesystem::create_directories(dir_.path() / "home");
        std::filesystem::create_directories(dir_.path() / "config");
        // A browser opener that only notes the page, so no test starts a real browser.
        const auto bin = dir_.path() / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "xdg-open")
            << "#!/bin/sh\necho \"$1\" >> '" << opened_file().string() << "'\n";
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    ~HelperEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }
    HelperEnv(const HelperEnv&) = delete;
    HelperEnv& operator=(const HelperEnv&) = delete;

    std::filesystem::path config() const { return dir_.path() / "config" / "Kestrune"; }
    // Where the stand-in opener writes each page it was asked to open.
    std::filesystem::path opened_file() const { return dir_.path() / "opened.txt"; }

  private:
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }

    kestrune::testing::TempDir dir_{"kestrune-helper-"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The event lines of a helper's standard output, decoded.
inline std::vector<kestrune::json> events_of(const std::string& out) {
    std::vector<kestrune::json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        events.push_back(kestrune::json::parse(line));
    }
    return events;
}

} // namespace linktest
