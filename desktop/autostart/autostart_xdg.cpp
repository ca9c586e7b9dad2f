// Linux and other XDG desktops: a desktop entry in the autostart folder.
#include "autostart/autostart.hpp"
#include "kestrune/platform/files.hpp"

namespace kestrune::autostart {

namespace fs = std::filesystem;

void set_enabled(bool on, const fs::path& exe) {
    const fs::path entry = desktop_entry_path();
    if (on) {
        fs::create_directories(entry.parent_path());
        platform::write_file_atomic(entry, desktop_entry(exe), false);
        return;
    }
    fs::remove(entry); // false when there was none: that is fine
}

} // namespace kestrune::autostart
