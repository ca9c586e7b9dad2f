#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace kestrune::platform {

// A regular file of a folder as its listing shows it.
struct ListedFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified; // its last change
};

// Calls `visit` for each regular file in `folder` (through links, as a stat
// does) whose name `wanted` accepts, with its size and time: one stat per
// accepted entry where the listing has no sizes (POSIX), none on Windows,
// where it does. A folder that cannot be read lists nothing; an entry that
// goes away meanwhile is left out.
void list_files(const std::filesystem::path& folder,
                const std::function<bool(const std::filesystem::path& name)>& wanted,
                const std::function<void(const ListedFile& file)>& visit);

} // namespace kestrune::platform
