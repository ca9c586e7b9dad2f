// Replacing many small files with one flush to the disk (see batched_replace.hpp).
#include "kestrune/platform/batched_replace.hpp"

#include "kestrune/platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kestrune::platform {
namespace fs = std::filesystem;

namespace {

// Linux flushes a whole file system with one call, so the new versions are
// flushed together; elsewhere each file is flushed as it is written.
#if defined(__linux__)
constexpr bool flush_each_file = false;
#else
constexpr bool flush_each_file = true;
#endif

fs::path folder_of(const fs::path& target) {
    const fs::path parent = target.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

#if !defined(_WIN32)
// An open folder, for syncfs and for making the renames in it durable.
class OpenFolder {
  public:
    explicit OpenFolder(const fs::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw fs::filesystem_error("cannot open the folder", folder,
                                       std::error_code(errno, std::generic_category()));
        }
    }
    ~OpenFolder() { ::close(fd_); }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

void check(int result, const char* what, const fs::path& folder) {
    if (result != 0) {
        throw fs::filesystem_error(what, folder, std::error_code(errno, std::generic_category()));
    }
}
#endif

// Puts every file just written in these folders on the disk.
void flush_staged(const std::vector<fs::path>& folders) {
#if defined(__linux__)
    // syncfs writes back every dirty file of the file system and reports a
    // failed write-back of any of them (Linux 5.8 and later), so once it
    // succeeds every staged file is on the disk.
    for (const fs::path& folder : folders) {
        const OpenFolder open(folder);
        check(::syncfs(open.fd()), "cannot flush the file system of", folder);
    }
#else
    (void)folders; // each file was flushed as it was written
#endif
}

} // namespace

void BatchedReplace::stage(const fs::path& target, std::string_view content) {
    staged_.push_back({target, std::string(content)});
}

void BatchedReplace::drop() noexcept {
    staged_.clear();
}

void BatchedReplace::commit() {
    if (staged_.empty()) {
        return;
    }
    // Whatever happens below, this batch is done with.
    std::vector<Staged> batch;
    batch.swap(staged_);

    struct Written {
        fs::path temp;
        const fs::path* target;
    };
    std::vector<Written> written;
    std::vector<fs::path> folders;
    std::optional<fs::filesystem_error> failed;
    for (const Staged& each : batch) {
        try {
            const fs::path temp = temp_name_beside(each.target);
            write_new_file(temp, each.content, each.target, false, flush_each_file);
            written.push_back({temp, &each.target});
            const fs::path folder = folder_of(each.target);
            if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
                folders.push_back(folder);
            }
        } catch (const fs::filesystem_error& error) {
            if (!failed) {
                failed = error; // this target keeps its old version
            }
        }
    }

    try {
        flush_staged(folders);
    } catch (...) {
        for (const Written& each : written) {
            std::error_code ignored;
            fs::remove(each.temp, ignored);
        }
        throw;
    }

    for (const Written& each : written) {
        std::error_code error;
        fs::rename(each.temp, *each.target, error);
        if (error) {
            std::error_code ignored;
            fs::remove(each.temp, ignored);
            if (!failed) {
                failed.emplace("cannot replace", *each.target, error);
            }
        }
    }

#if !defined(_WIN32)
    // The renames are entries of the folder: they last once the folder is
    // flushed. (NTFS journals its own metadata.)
    for (const fs::path& folder : folders) {
        const OpenFolder open(folder);
        check(::fsync(open.fd()), "cannot flush the folder", folder);
    }
#endif
    if (failed) {
        throw *failed;
    }
}

} // namespace kestrune::platform
