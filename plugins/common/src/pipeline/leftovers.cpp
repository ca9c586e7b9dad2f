// Sweeping what runs ended mid-step left behind in the output tree.
#include "kestrune/pipeline.hpp"
#include "kestrune/platform/files.hpp"

#include <string>
#include <string_view>
#include <system_error>

namespace kestrune::pipeline {
namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A file of ours that no run can still be using, by its name, folder and size.
bool is_leftover(std::string_view folder, std::string_view name, std::uintmax_t size,
                 const fs::path& pending) {
    if (name.front() == '.' && ends_with(name, ".tmp")) {
        return true; // a record or sidecar whose write never finished
    }
    if (folder == "raw") {
        if (ends_with(name, ".upload.mp4")) {
            return true; // a shrunk copy: the next try makes it again
        }
        if (size == 0 && ends_with(name, "_raw.mp4")) {
            // Reserved, and its job never recorded: nothing will fill it.
            std::error_code error;
            fs::path record = pending / fs::path(name);
            record += ".json";
            return !fs::exists(record, error) && !error;
        }
        return false;
    }
    if (folder == "formatted") {
        // A download that never finished, or a name reserved for one: a
        // resumed job takes its name again, whatever is there.
        return ends_with(name, ".part") || (size == 0 && ends_with(name, ".mp4"));
    }
    return false;
}

} // namespace

void sweep_leftovers(const fs::path& tree, const std::function<void(const std::string&)>& log) {
    const auto now = fs::file_time_type::clock::now();
    const auto before = now - LEFTOVER_AGE;
    const fs::path meta = tree / ".kestrune";
    const fs::path marker = meta / ".swept";
    std::error_code error;
    const auto last = fs::last_write_time(marker, error);
    if (!error && last > before && last <= now) {
        return;
    }
    const fs::path pending = tree / "pending";
    int removed = 0;
    for (const char* folder : {"raw", "formatted", "pending", ".kestrune"}) {
        std::error_code listing;
        for (const auto& entry : fs::directory_iterator(tree / folder, listing)) {
            std::error_code entry_error;
            const std::string name = entry.path().filename().string();
            if (name.empty() || !entry.is_regular_file(entry_error) || entry_error) {
                continue;
            }
            const std::uintmax_t size = entry.file_size(entry_error);
            const auto changed = entry.last_write_time(entry_error);
            if (entry_error || changed > before || !is_leftover(folder, name, size, pending)) {
                continue;
            }
            if (fs::remove(entry.path(), entry_error) && !entry_error) {
                ++removed;
            }
        }
    }
    if (removed > 0 && log) {
        log("Kestrune: removed " + std::to_string(removed) +
            " leftover file(s) of runs that ended mid-step");
    }
    try {
        fs::create_directories(meta);
        platform::write_file_atomic(marker, "", false);
    } catch (const std::exception&) {
        // Without the marker the next pass looks again: slower, never wrong.
    }
}

} // namespace kestrune::pipeline
