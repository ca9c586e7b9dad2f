/*
 * Scans the client's formatted folder for finished clips and reports them, newest first, as one
 * event. recent() filters the entries of that folder alone, without its subfolders, then sorts
 * only as many as are wanted and turns them into JSON; cmd_recent wraps the list in the event. A
 * file that fails a check is left out rather than ending the scan.
 */
#include "commands.hpp"
#include "events.hpp"
#include "recent.hpp"

namespace kestrune::cli {

RecentList recent(const Kestrune& client, std::size_t count) {
    namespace fs = std::filesystem;
    RecentList list;
    list.folder = client.dirs().formatted;
    struct Entry {
        fs::path path;
        fs::file_time_type mtime;
    };
    std::vector<Entry> entries;
    std::error_code error;
    // With the error code given, a folder that can't be opened yields no entries, so the list
    // comes back empty instead of throwing.
    for (const auto& entry : fs::directory_iterator(list.folder, error)) {
        std::error_code entry_error;
        // An empty file is a name reserved for a download still running (or
        // stopped): not a clip yet.
        if (!entry.is_regular_file(entry_error) || entry.file_size(entry_error) == 0 ||
            entry_error) {
            continue;
        }
        std::string name = entry.path().filename().string();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The length goes first: for a shorter name, size() - 4 would wrap round. "Clip.MP4"
        // passes, as the name is lowercased for this test only.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".mp4") != 0) {
            continue;
        }
        const auto mtime = fs::last_write_time(entry.path(), entry_error);
        if (!entry_error) {
            entries.push_back({entry.path(), mtime});
        }
    }
    const std::size_t kept = std::min(count, entries.size());
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kept),
                      entries.end(),
                      [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
    for (std::size_t i = 0; i < kept; ++i) {
        // The epoch of file_clock differs between platforms, while system time counts from 1970.
        const auto since_epoch =
            std::chrono::file_clock::to_sys(entries[i].mtime).time_since_epoch();
        list.items.push_back(
            json{{"name", entries[i].path.filename().string()},
                 {"path", entries[i].path.string()},
                 {"mtime", std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()}});
    }
    return list;
}

int cmd_recent(HelperContext& ctx) {
    const RecentList list = recent(ctx.client);
    emit(json{{"event", "recent"}, {"folder", list.folder.string()}, {"items", list.items}});
    return 0;
}

} // namespace kestrune::cli
