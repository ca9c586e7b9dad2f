/*
 * Builds the list of variables a helper child starts with, and reads back what that child wrote.
 * The two output streams are files, read again on each call, so results taken while the child runs
 * may grow from one call to the next. lines() splits standard output and events() decodes those
 * lines. run_helper() does the whole round: start, wait, then read.
 */
#include "helper_process.hpp"

#include "files.hpp"
#include "helper_environment.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "kestrune/storage.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace kestrune::testing {
namespace fs = std::filesystem;

namespace {

std::string name_key(std::string name) {
#if defined(_WIN32)
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
#endif
    return name;
}

} // namespace

std::vector<std::string> helper_environment(const HelperEnv& env,
                                            const std::vector<std::string>& inherited) {
    const std::string home = platform::utf8_text(env.home);
    const std::string config = platform::utf8_text(env.home / "config");
    // The self-test leaves its scratch folder behind: keep it inside the test's.
    const std::string tmp = platform::utf8_text(env.home / "tmp");
    std::vector<std::pair<std::string, std::string>> set{
        {"HOME", home},
        {"USERPROFILE", home},
        {"XDG_CONFIG_HOME", config},
        {"APPDATA", config},
        {"KESTRUNE_API", env.api},
        {"TMPDIR", tmp},
        {"TEMP", tmp},
        {"TMP", tmp},
    };
    if (env.path) {
        set.emplace_back("PATH", *env.path);
    }
    for (const auto& [name, value] : env.extra) {
        set.emplace_back(name, value);
    }
    // Maps each name to the last place it has in `set`, so a later entry wins. With no PATH given,
    // an extra "HOME" sits at index 8 and takes the place of the built-in one at index 0. On
    // Windows "Path" and "PATH" share one key.
    std::map<std::string, std::size_t> replaced;
    for (std::size_t i = 0; i < set.size(); ++i) {
        replaced[name_key(set[i].first)] = i;
    }

    std::vector<std::string> out;
    for (const auto& entry : inherited) {
        // Windows keeps entries such as "=C:=C:\dir": their name starts with "=".
        const std::string name = entry.substr(0, entry.find('=', 1));
        // No session bus unless asked: the device record stays in its file.
        if (replaced.count(name_key(name)) != 0 ||
            (name == "DBUS_SESSION_BUS_ADDRESS" && !env.session_bus)) {
            continue;
        }
        out.push_back(entry);
    }
    // Every replaced name was dropped above, so adding it once here leaves no second entry for it.
    for (const auto& [key, index] : replaced) {
        out.push_back(set[index].first + "=" + set[index].second);
    }
    return out;
}

fs::path helper_config(const fs::path& home) {
    return home / "config" / "Kestrune";
}

void link_helper(const fs::path& home, const json& record) {
    fs::create_directories(helper_config(home));
    TokenStore(helper_config(home) / "device.json").save(record);
}

std::string HelperProcess::out() const {
    return read_text(out_path_);
}

std::string HelperProcess::err() const {
    return read_text(err_path_);
}

// A last line without its newline is returned too, so while the child is still writing, the final
// element may be only part of a line.
std::vector<std::string> HelperProcess::lines() const {
    std::vector<std::string> lines;
    std::istringstream stream(out());
    for (std::string line; std::getline(stream, line);) {
#if defined(_WIN32)
        // Standard output in text mode ends lines with "\r\n"; the OBS module
        // trims each line as well.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
#endif
        lines.push_back(line);
    }
    return lines;
}

std::vector<json> HelperProcess::events() const {
    std::vector<json> events;
    for (const auto& line : lines()) {
        // Blank lines are not skipped: each line goes to the parser, so this suits output that is
        // nothing but events.
        events.push_back(json::parse(line));
    }
    return events;
}

HelperResult run_helper(const std::vector<std::string>& args, const HelperEnv& env) {
    HelperProcess helper(args, env);
    // The wait comes before any read, so the result holds the complete output.
    const int code = helper.wait();
    return {code, helper.lines(), helper.events(), helper.err()};
}

} // namespace kestrune::testing
