// macOS: a LaunchAgent property list the user's session loads at log-in.
#include "autostart/autostart.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/folders.hpp"

namespace kestrune::autostart {

namespace fs = std::filesystem;

void set_enabled(bool on, const fs::path& exe) {
    const fs::path agent =
        platform::home_dir() / "Library" / "LaunchAgents" / "com.kestrune.desktop.plist";
    if (on) {
        fs::create_directories(agent.parent_path());
        platform::write_file_atomic(agent, launch_agent(exe), false);
        return;
    }
    fs::remove(agent);
}

} // namespace kestrune::autostart
