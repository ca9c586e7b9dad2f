// Sweeping what runs ended mid-step left behind in the output tree.
#include "kestrune/pipeline.hpp"
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/text_encoding.hpp"

#include <string>
#include <string_view>
#include <system_error>

namespace kestrune::pipeline {
namespace fs = std::filesystem;

namespace {

// Which files of ours a run ended mid-step can leave, told by name alone, so
// only those are looked at more closely.
enum class Candidate {
    none,
    always,          // a temporary file, part file or shrunk copy: nothing finishes it
    if_empty,        // a finished video's name reserved and never filled
    if_empty_no_job, // a raw clip's name reserved before its job was recorded
};

Candidate candidate(std::string_view folder, std::string_view name) {
    if (name.front() == '.' && name.ends_with(".tmp")) {
        return Candidate::always; // a record or sidecar whose write never finished
    }
    if (folder == "raw") {
        if (name.ends_with(".upload.mp4")) {
            return Candidate::always; // the next try makes it again
        }
        return name.ends_with("_raw.mp4") ? Candidate::if_empty_no_job : Candidate::none;
    }
    if (folder == "formatted") {
        // A resumed job takes its names again, whatever is there.
        if (name.ends_with(".part")) {
            return Candidate::always;
        }
        return name.ends_with(".mp4") ? Candidate::if_empty : Candidate::none;
    }
    return Candidate::none;
}

bool has_record(const fs::path& pending, std::string_view raw_name) {
    fs::path record = pending / platform::utf8_path(raw_name);
    record += ".json";
    std::error_code error;
    return fs::exists(record, error) || error;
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
            const std::string name = platform::utf8_text(entry.path().filename());
            const Candidate kind = name.empty() ? Candidate::none : candidate(folder, name);
            if (kind == Candidate::none || !entry.is_regular_file(entry_error) || entry_error) {
                continue;
            }
            const auto changed = entry.last_write_time(entry_error);
            if (entry_error || changed > before) {
                continue;
            }
            if (kind != Candidate::always &&
                (entry.file_size(entry_error) != 0 || entry_error ||
                 (kind == Candidate::if_empty_no_job && has_record(pending, name)))) {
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
