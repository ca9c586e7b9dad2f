#include "kestrune/platform/folder_listing.hpp"

#if defined(_WIN32)
#include "kestrune/platform/win32.hpp"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <memory>

namespace kestrune::platform {
namespace fs = std::filesystem;

#if defined(_WIN32)

namespace {

// 100 ns ticks since 1601, as Windows keeps file times.
std::chrono::system_clock::time_point time_of(const FILETIME& time) {
    constexpr std::int64_t ticks_1601_to_1970 = 116444736000000000;
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                  time.dwLowDateTime) -
        ticks_1601_to_1970;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(ticks)));
}

std::uint64_t size_of(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

struct FindHandle {
    HANDLE handle;
    ~FindHandle() {
        if (handle != INVALID_HANDLE_VALUE) {
            FindClose(handle);
        }
    }
};

} // namespace

void list_files(const fs::path& folder, const std::function<bool(const fs::path& name)>& wanted,
                const std::function<void(const ListedFile& file)>& visit) {
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = (folder / L"*").wstring();
    const FindHandle find{FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH)};
    if (find.handle == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const fs::path name(found.cFileName);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !wanted(name)) {
            continue;
        }
        ListedFile file{folder / name, size_of(found.nFileSizeHigh, found.nFileSizeLow),
                        time_of(found.ftLastWriteTime)};
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // A link: the listing shows the link itself, the clip is its target.
            WIN32_FILE_ATTRIBUTE_DATA target{};
            if (!GetFileAttributesExW(file.path.c_str(), GetFileExInfoStandard, &target) ||
                (target.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                continue;
            }
            file.size = size_of(target.nFileSizeHigh, target.nFileSizeLow);
            file.modified = time_of(target.ftLastWriteTime);
        }
        visit(file);
    } while (FindNextFileW(find.handle, &found));
}

#else

void list_files(const fs::path& folder, const std::function<bool(const fs::path& name)>& wanted,
                const std::function<void(const ListedFile& file)>& visit) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // fdopendir owns the descriptor from here on.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        // Only entries that are, or may be (links, unknown), files get a stat.
        if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
            continue;
        }
        const fs::path name(entry->d_name);
        if (!wanted(name)) {
            continue;
        }
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        const auto modified = std::chrono::seconds(info.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(info.st_mtim.tv_nsec);
        visit(ListedFile{
            folder / name, static_cast<std::uint64_t>(info.st_size),
            std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(modified))});
    }
}

#endif

} // namespace kestrune::platform
