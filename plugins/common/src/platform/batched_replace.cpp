// Replacing many small files with one flush to the disk (see batched_replace.hpp).
#include "kestrune/platform/batched_replace.hpp"

#include "kestrune/platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#if !defined(_WIN32)
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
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

#if defined(__linux__)
// Writes `content` over the spare file (made when there is none), with the
// permission bits of `like`. Anything but a plain file with one name is
// replaced first: writing through a link would change another file.
void write_spare(const fs::path& spare, std::string_view content, const fs::path& like) {
    mode_t mode = 0644;
    struct stat existing {};
    if (::stat(like.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    }
    int fd = ::open(spare.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat found {};
    if (fd >= 0 && (::fstat(fd, &found) != 0 || !S_ISREG(found.st_mode) || found.st_nlink != 1)) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        ::unlink(spare.c_str());
        fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            throw fs::filesystem_error("cannot create", spare,
                                       std::error_code(errno, std::generic_category()));
        }
        found = {}; // open() applied the umask: the bits are set below
    }
    // Only what differs is changed: a re-park mostly writes as many bytes as
    // the last one, with the same permission bits.
    const bool shorter = static_cast<std::uintmax_t>(found.st_size) > content.size();
    const bool other_bits = (found.st_mode & 07777) != mode;
    std::size_t written = 0;
    bool ok = true;
    while (ok && written < content.size()) {
        const ssize_t n = ::pwrite(fd, content.data() + written, content.size() - written,
                                   static_cast<off_t>(written));
        if (n < 0 && errno != EINTR) {
            ok = false;
        } else if (n > 0) {
            written += static_cast<std::size_t>(n);
        }
    }
    ok = ok && (!shorter || ::ftruncate(fd, static_cast<off_t>(content.size())) == 0) &&
         (!other_bits || ::fchmod(fd, mode) == 0);
    const int saved = errno;
    if (::close(fd) != 0 || !ok) {
        throw fs::filesystem_error("cannot write", spare,
                                   std::error_code(ok ? errno : saved, std::generic_category()));
    }
}

// Swaps the two names, so the target is the new version and the spare holds
// the old one. False where the file system cannot swap names.
bool swap_into_place(const fs::path& spare, const fs::path& target, std::error_code& error) {
    if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != ENOENT) {
        error.assign(errno, std::generic_category());
        return true;
    }
    return false;
}
#endif

} // namespace

void BatchedReplace::stage(const fs::path& target, std::string_view content,
                           std::optional<fs::path> spare) {
    staged_.push_back({target, std::string(content), std::move(spare)});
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
        bool spare = false; // `temp` is the staged spare, kept after the commit
    };
    std::vector<Written> written;
    std::vector<fs::path> folders;
    std::optional<fs::filesystem_error> failed;
    for (const Staged& each : batch) {
        try {
            bool in_spare = false;
#if defined(__linux__)
            if (each.spare) {
                try {
                    write_spare(*each.spare, each.content, each.target);
                    written.push_back({*each.spare, &each.target, true});
                    in_spare = true;
                } catch (const fs::filesystem_error&) {
                    // Something that cannot be the spare (a folder) holds its
                    // name: this version goes the way it would without one.
                }
            }
#endif
            if (!in_spare) {
                const fs::path temp = temp_name_beside(each.target);
                write_new_file(temp, each.content, each.target, false, flush_each_file);
                written.push_back({temp, &each.target});
            }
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
            if (!each.spare) {
                std::error_code ignored;
                fs::remove(each.temp, ignored);
            }
        }
        throw;
    }

    for (const Written& each : written) {
        std::error_code error;
#if defined(__linux__)
        if (!each.spare || !swap_into_place(each.temp, *each.target, error))
#endif
        {
            fs::rename(each.temp, *each.target, error);
        }
        if (error) {
            std::error_code ignored;
            if (!each.spare) {
                fs::remove(each.temp, ignored);
            }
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
