#include "commands.hpp"
#include "events.hpp"
#include "kestrune/platform/folder_listing.hpp"
#include "recent.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace kestrune::cli {

namespace {

bool is_mp4_name(const std::filesystem::path& name) {
    const auto& text = name.native();
    if (text.size() < 4) {
        return false;
    }
    const auto lower = [](auto c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return text[text.size() - 4] == '.' && lower(text[text.size() - 3]) == 'm' &&
           lower(text[text.size() - 2]) == 'p' && text[text.size() - 1] == '4';
}

} // namespace

RecentList recent(const Kestrune& client, std::size_t count) {
    RecentList list;
    list.folder = client.dirs().formatted;
    if (count == 0) {
        return list;
    }
    // The newest `count` so far, the oldest of them first (a heap): a folder
    // of thousands of clips costs one stat per video and no more memory than
    // the list itself.
    const auto newer = [](const platform::ListedFile& a, const platform::ListedFile& b) {
        return a.modified > b.modified;
    };
    std::vector<platform::ListedFile> newest;
    newest.reserve(count);
    platform::list_files(list.folder, is_mp4_name, [&](const platform::ListedFile& file) {
        // An empty file is a name reserved for a download still running (or
        // stopped): not a clip yet.
        if (file.size == 0) {
            return;
        }
        if (newest.size() < count) {
            newest.push_back(file);
            std::push_heap(newest.begin(), newest.end(), newer);
        } else if (newer(file, newest.front())) {
            std::pop_heap(newest.begin(), newest.end(), newer);
            newest.back() = file;
            std::push_heap(newest.begin(), newest.end(), newer);
        }
    });
    std::sort_heap(newest.begin(), newest.end(), newer);
    for (const auto& file : newest) {
        list.items.push_back(json{{"name", file.path.filename().string()},
                                  {"path", file.path.string()},
                                  {"mtime", std::chrono::duration_cast<std::chrono::seconds>(
                                                file.modified.time_since_epoch())
                                                .count()}});
    }
    return list;
}

int cmd_recent(HelperContext& ctx) {
    const RecentList list = recent(ctx.client);
    emit(json{{"event", "recent"}, {"folder", list.folder.string()}, {"items", list.items}});
    return 0;
}

} // namespace kestrune::cli
