// Meld Studio says nothing about the clip it writes, so a new clip is found
// by comparing folder listings and waiting until the file stops growing.
#include "kestrune/meld/clip_folder.hpp"

#include "kestrune/ascii.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrune::meld {

namespace fs = std::filesystem;

// Finding a new clip takes two listings: the caller keeps a snapshot from before the recording,
// and wait_new_clip keeps taking fresh ones and ignores what the first already held. The name test
// here decides which files enter a snapshot at all. Sleep and clock can be replaced, so the
// waiting can run on simulated time.
bool is_video_name(std::string_view name) {
    const std::string lower = ascii_lower(std::string(name));
    for (const std::string_view ext : VIDEO_EXT) {
        // The length test keeps the subtraction from wrapping below zero for names shorter than
        // the ending.
        if (lower.size() >= ext.size() &&
            lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) {
            return true;
        }
    }
    return false;
}

Snapshot snapshot(const fs::path& folder) {
    Snapshot files;
    std::error_code missing;
    // The error code form does not throw, so a folder that is not there yet can be polled until it
    // appears.
    if (!fs::exists(folder, missing)) {
        return files;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code error;
        if (!entry.is_regular_file(error) || !is_video_name(entry.path().filename().string())) {
            continue;
        }
        // A file removed between listing and asking its size is simply gone.
        const std::uintmax_t size = entry.file_size(error);
        if (!error) {
            files.emplace(entry.path(), size);
        }
    }
    return files;
}

std::optional<fs::path> wait_new_clip(const fs::path& folder, const Snapshot& before,
                                      WaitOptions options) {
    if (!options.sleep) {
        options.sleep = [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
    }
    if (!options.clock) {
        options.clock = [] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
    struct Seen {
        std::uintmax_t size;
        double since;
    };
    // When each new file was first seen at its current size; a change of size starts its time
    // again.
    std::map<fs::path, Seen> seen;
    const double start = options.clock();
    while (options.clock() - start < options.timeout) {
        for (const auto& [path, size] : snapshot(folder)) {
            // Known paths are skipped whatever their size, so an old file that is written again
            // does not count as new.
            if (before.contains(path)) {
                continue;
            }
            const double now = options.clock();
            const auto it = seen.find(path);
            // With stable at 2, a file that reaches 8000 bytes in the snapshot at 10.5 s and keeps
            // that size is returned from 12.5 s on. An empty file is not returned, however long it
            // stays the same.
            if (it != seen.end() && it->second.size == size && size > 0 &&
                now - it->second.since >= options.stable) {
                return path;
            }
            if (it == seen.end() || it->second.size != size) {
                seen.insert_or_assign(path, Seen{size, now});
            }
        }
        options.sleep(options.poll);
    }
    return std::nullopt;
}

} // namespace kestrune::meld
