// The per-job advisory lock of the retry queue (see job_lock.hpp).
#include "kestrune/job_lock.hpp"

#include "kestrune/platform/files.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include "kestrune/platform/win32.hpp"

#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrune {
namespace fs = std::filesystem;

fs::path JobLock::lock_path(const fs::path& record) {
    return platform::hidden_beside(record, ".lock");
}

#if defined(_WIN32)

std::optional<JobLock> JobLock::try_acquire(const fs::path& record) {
    const fs::path path = lock_path(record);
    // FILE_SHARE_DELETE lets the holder delete the file on release while others
    // have it open; DELETE access lets this handle do the same.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            // The holder is deleting it right now: the job is being finished.
            return std::nullopt;
        }
        throw fs::filesystem_error(
            "cannot open the job lock", path,
            std::error_code(static_cast<int>(error), std::system_category()));
    }
    OVERLAPPED whole{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
        CloseHandle(handle);
        return std::nullopt;
    }
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
        standard.DeletePending) {
        OVERLAPPED again{};
        UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &again);
        CloseHandle(handle);
        return std::nullopt;
    }
    return JobLock(path, handle);
}

void JobLock::release() noexcept {
    if (handle_ == none) {
        return;
    }
    HANDLE handle = static_cast<HANDLE>(handle_);
    if (!keep_file_) {
        FILE_DISPOSITION_INFO dispose{};
        dispose.DeleteFile = TRUE;
        SetFileInformationByHandle(handle, FileDispositionInfo, &dispose, sizeof dispose);
    }
    OVERLAPPED whole{};
    UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(handle);
    handle_ = none;
}

#else

std::optional<JobLock> JobLock::try_acquire(const fs::path& record) {
    const fs::path path = lock_path(record);
    // A holder deletes the lock file when it lets go; whoever locked the old
    // file then holds a lock nobody else sees, so check that the locked file
    // is still the one under the name, and try again when it is not.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            throw fs::filesystem_error("cannot open the job lock", path,
                                       std::error_code(errno, std::generic_category()));
        }
        int locked = 0;
        do {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int saved = errno;
            ::close(fd);
            if (saved == EWOULDBLOCK) {
                return std::nullopt;
            }
            throw fs::filesystem_error("cannot lock the job", path,
                                       std::error_code(saved, std::generic_category()));
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return JobLock(path, fd);
        }
        ::close(fd);
    }
    return std::nullopt;
}

void JobLock::release() noexcept {
    if (handle_ == none) {
        return;
    }
    // Deleted while still held, so nobody can lock this file after we let go.
    if (!keep_file_) {
        ::unlink(path_.c_str());
    }
    ::close(handle_);
    handle_ = none;
}

#endif

JobLock::JobLock(JobLock&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, none)),
      keep_file_(std::exchange(other.keep_file_, false)) {}

JobLock& JobLock::operator=(JobLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, none);
        keep_file_ = std::exchange(other.keep_file_, false);
    }
    return *this;
}

JobLock::~JobLock() {
    release();
}

} // namespace kestrune
