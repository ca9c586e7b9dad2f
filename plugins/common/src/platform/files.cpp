#include "kestrune/platform/files.hpp"

#include "kestrune/platform/programs.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "kestrune/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

#if defined(_WIN32)
#include "kestrune/platform/win32.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrune::platform {
namespace fs = std::filesystem;

namespace {

// Unused by the Windows branches, which report their own way.
[[noreturn, maybe_unused]] void throw_errno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

std::atomic<DiskStepObserver> disk_step_observer{nullptr};

void tell(DiskStep step, const fs::path& path) {
    if (const DiskStepObserver observer = disk_step_observer.load()) {
        observer(step, path);
    }
}

} // namespace

void set_disk_step_observer(DiskStepObserver observer) {
    disk_step_observer.store(observer);
}

// Only the last component changes: with suffix .lock, /a/b.txt is split at index 3 and becomes
// /a/.b.txt.lock, so the result stays in the same folder.
fs::path hidden_beside(const fs::path& file, std::string_view suffix) {
    // Text arithmetic on the whole path, parsed once at the end: building it
    // from parent_path() and filename() parses it three times, and a retry
    // pass names a lock file and a spare for every job.
    const fs::path::string_type& whole = file.native();
    const std::size_t name_at = whole.size() - file.filename().native().size();
    fs::path::string_type text(whole, 0, name_at);
    text += '.';
    text.append(whole, name_at);
    text.append(suffix.begin(), suffix.end());
    return fs::path(std::move(text));
}

fs::path temp_name_beside(const fs::path& target) {
    // Only needs to differ from the names of other writers (the file is
    // created exclusively), not to be secret: the system's random source
    // straight away, without starting the cryptography library (milliseconds
    // of a short helper run). A local, not a thread_local: registering a
    // thread_local's destructor takes the loader's lock, so the first name
    // would wait for a library another thread is loading (libcurl, ~5 ms).
    std::random_device source;
    // 48 random bits fill exactly the 12 hex digits the format pads to; with the dot, .tmp and the
    // terminator that takes 18 of the 24 bytes.
    std::uniform_int_distribution<std::uint64_t> draw(0, (std::uint64_t{1} << 48) - 1);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                  static_cast<unsigned long long>(draw(source)));
    return hidden_beside(target, suffix);
}

void write_new_file(const fs::path& path, std::string_view content, const fs::path& like,
                    bool owner_only, bool flush) {
#if defined(_WIN32)
    (void)like;
    (void)owner_only;
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error(
            "cannot create", path,
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    DWORD failure = ERROR_SUCCESS;
    std::size_t written = 0;
    while (failure == ERROR_SUCCESS && written < content.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - written, 1u << 30));
        DWORD done = 0;
        if (!WriteFile(file, content.data() + written, chunk, &done, nullptr)) {
            failure = GetLastError();
        }
        written += done;
    }
    if (failure == ERROR_SUCCESS && flush && !FlushFileBuffers(file)) {
        failure = GetLastError();
    }
    CloseHandle(file);
    if (failure != ERROR_SUCCESS) {
        DeleteFileW(path.c_str());
        throw fs::filesystem_error(
            "cannot write", path,
            std::error_code(static_cast<int>(failure), std::system_category()));
    }
#else
    mode_t mode = owner_only ? 0600 : 0644;
    struct stat existing {};
    if (::stat(like.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        throw_errno("cannot create", path);
    }
    auto give_up = [&](bool close_first) {
        const int saved = errno;
        if (close_first) {
            ::close(fd);
        }
        ::unlink(path.c_str());
        errno = saved;
        throw_errno("cannot write", path);
    };
    // open() applies the umask; set the intended bits explicitly. A token
    // file left readable by others would be worse than none.
    if (::fchmod(fd, mode) != 0) {
        give_up(true);
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            give_up(true);
        }
        written += static_cast<std::size_t>(n);
    }
    if (flush && ::fsync(fd) != 0) {
        give_up(true);
    }
    if (::close(fd) != 0) {
        give_up(false);
    }
#endif
    if (flush) {
        tell(DiskStep::flush_file, path);
    }
}

void write_file_atomic(const fs::path& target, std::string_view content, bool owner_only) {
    const fs::path temp = temp_name_beside(target);
    write_new_file(temp, content, target, owner_only, true);
    std::error_code error;
    fs::rename(temp, target, error);
    if (error) {
        fs::remove(temp);
        throw fs::filesystem_error("cannot replace", target, error);
    }
    tell(DiskStep::replace, target);
    // The rename itself lives in the folder: until the folder is on the disk
    // too, a power cut can bring the old file back.
    const fs::path folder = target.parent_path();
    flush_folder(folder.empty() ? fs::path(".") : folder);
}

void flush_folder(const fs::path& folder) {
#if defined(_WIN32)
    // NTFS journals its folders itself; Windows offers no flush of a folder
    // to a program without backup rights.
    (void)folder;
#else
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw_errno("cannot open the folder", folder);
    }
    // EINVAL: a file system that has nothing to flush for a folder.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        throw_errno("cannot flush the folder", folder);
    }
    ::close(fd);
    tell(DiskStep::flush_folder, folder);
#endif
}

// Returns true to the one caller that made the empty file and false if the name was taken. Check
// and creation are a single system step, so two processes can't both get true. Other failures,
// such as a missing folder, throw.
bool create_exclusive(const fs::path& path) {
#if defined(_WIN32)
    // msvcrt ignores fopen's "x": only CREATE_NEW is exclusive there.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            return false;
        }
        throw fs::filesystem_error(
            "cannot create", path,
            std::error_code(static_cast<int>(error), std::system_category()));
    }
    CloseHandle(file);
    return true;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw_errno("cannot create", path);
    }
    ::close(fd);
    return true;
#endif
}

// The caller owns the stream and closes it with fclose. Unlike in create_exclusive, a taken name
// throws.
std::FILE* create_new_file(const fs::path& path) {
#if defined(_WIN32)
    // msvcrt ignores fopen's "x": CREATE_NEW is the exclusive create, and it
    // fails on any name that exists, a link included.
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error(
            "cannot create", path,
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    // Ownership moves up a layer with each success: closing fd then closes handle too, and closing
    // the stream closes fd. Each failure path therefore closes only the topmost layer.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        throw_errno("cannot create", path);
    }
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        _close(fd);
        throw_errno("cannot create", path);
    }
    return file;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw_errno("cannot create", path);
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        throw_errno("cannot create", path);
    }
    return file;
#endif
}

// Returns null without a reason when the open fails, when the last path component is a link and,
// on POSIX, when the path isn't a regular file.
std::FILE* open_for_append(const fs::path& path) {
#if defined(_WIN32)
    std::error_code error;
    if (fs::is_symlink(path, error)) {
        return nullptr;
    }
    FILE* file = nullptr;
    return _wfopen_s(&file, path.c_str(), L"ab") == 0 ? file : nullptr;
#else
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    std::FILE* file = nullptr;
    // Checked on the descriptor and not the path, so the answer holds for the very file that gets
    // written. fdopen takes fd over only on success.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        file = ::fdopen(fd, "ab");
    }
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
#endif
}

#if defined(_WIN32)
FileVersion file_version(const fs::path& path) {
    FileVersion version;
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    version.exists = !error && fs::exists(status);
    if (version.exists && fs::is_regular_file(status)) {
        version.size = fs::file_size(path, error);
    }
    return version;
}

FileVersion file_version(std::FILE* file) {
    FileVersion version;
    version.exists = file != nullptr;
    return version;
}
#else
namespace {

// A file replaced by rename shows in inode, one edited in place in changed_ns. The change time is
// used because a modification time can be set back, as copy_file_times does.
FileVersion version_of(const struct stat& info) {
    FileVersion version;
    version.exists = true;
    version.known = true;
    version.device = static_cast<std::uint64_t>(info.st_dev);
    version.inode = static_cast<std::uint64_t>(info.st_ino);
    version.size = static_cast<std::uintmax_t>(info.st_size);
#if defined(__APPLE__)
    const struct timespec& changed = info.st_ctimespec;
#else
    const struct timespec& changed = info.st_ctim;
#endif
    // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
    // 2000000005.
    version.changed_ns = static_cast<std::int64_t>(changed.tv_sec) * 1000000000 +
                         static_cast<std::int64_t>(changed.tv_nsec);
    return version;
}

} // namespace

// lstat describes a link itself, so a path since turned into a link no longer matches the version
// taken from the opened file.
FileVersion file_version(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? version_of(info) : FileVersion{};
}

FileVersion file_version(std::FILE* file) {
    struct stat info {};
    return file != nullptr && ::fstat(::fileno(file), &info) == 0 ? version_of(info)
                                                                  : FileVersion{};
}
#endif

// A missing, non-regular or oversized file gives nullopt, an empty one an empty string. Exactly
// max_bytes is still accepted, and links are followed.
std::optional<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
#if defined(_WIN32)
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || !fs::is_regular_file(status) || fs::file_size(path, error) > max_bytes || error) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text(max_bytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(max_bytes));
    if (in.bad()) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
#else
    // Without O_NONBLOCK, opening a FIFO that has no writer would block before the type check is
    // reached.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uintmax_t>(info.st_size) <= max_bytes) {
        text.emplace();
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // The limit is checked again because the file can grow after fstat. With max_bytes
            // 100000, a first 65536 bytes pass, and 34465 more make 100001 and drop the whole
            // text.
            if (n < 0 || text->size() + static_cast<std::size_t>(n) > max_bytes) {
                text.reset();
                break;
            }
            if (n == 0) {
                break;
            }
            text->append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return text;
#endif
}

void copy_file_replacing(const fs::path& source, const fs::path& target) {
#if defined(_WIN32)
    // CopyFileW copies the read-only attribute too: a read-only source would
    // give a copy we can neither flush, nor give its times, nor replace.
    const auto writable = [](const fs::path& file) {
        const DWORD attributes = GetFileAttributesW(file.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            SetFileAttributesW(file.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
        }
    };
    writable(target);
    // MinGW's std::filesystem refuses to overwrite an existing file here.
    if (CopyFileW(source.c_str(), target.c_str(), FALSE) == 0) {
        throw fs::filesystem_error(
            "cannot copy file", source, target,
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    writable(target);
#else
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
#endif
}

void flush_file(const fs::path& path) {
#if defined(_WIN32)
    // FlushFileBuffers needs write access; the wide sharing lets others keep the file open
    // meanwhile.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error(
            "cannot open", path,
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    const bool flushed = FlushFileBuffers(file) != 0;
    const DWORD failure = flushed ? ERROR_SUCCESS : GetLastError();
    CloseHandle(file);
    if (!flushed) {
        throw fs::filesystem_error(
            "cannot flush", path,
            std::error_code(static_cast<int>(failure), std::system_category()));
    }
#else
    // A read-only descriptor is enough for fsync, which also covers data written through other
    // descriptors of the same file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw_errno("cannot open", path);
    }
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        throw_errno("cannot flush", path);
    }
    ::close(fd);
#endif
}

// POSIX copies access and modification time and ignores failures; Windows copies only the write
// time and throws on failure.
void copy_file_times(const fs::path& source, const fs::path& target) {
#if defined(_WIN32)
    fs::last_write_time(target, fs::last_write_time(source));
#else
    struct stat from {};
    if (::stat(source.c_str(), &from) == 0) {
        const timespec times[2] = {from.st_atim, from.st_mtim};
        ::utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
#endif
}

std::FILE* open_for_reading(const fs::path& path) {
#if defined(_WIN32)
    std::FILE* file = nullptr;
    return _wfopen_s(&file, path.c_str(), L"rb") == 0 ? file : nullptr;
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

// Asks the open file, so the stream position doesn't move and a renamed path doesn't matter; path
// serves only the error message.
std::uint64_t size_of_open(std::FILE* file, const fs::path& path) {
#if defined(_WIN32)
    struct _stat64 info {};
    const bool known = _fstat64(_fileno(file), &info) == 0;
#else
    struct stat info {};
    const bool known = ::fstat(fileno(file), &info) == 0;
#endif
    if (!known) {
        throw fs::filesystem_error("cannot read the size of", path,
                                   std::error_code(errno, std::generic_category()));
    }
    return static_cast<std::uint64_t>(info.st_size);
}

void hide_folder(const fs::path& folder) {
#if defined(_WIN32)
    RunOptions options;
    options.timeout = std::chrono::seconds(30);
    (void)run_hidden({utf8_text(system_program("attrib")), "+h", utf8_text(folder)}, options);
#else
    (void)folder;
#endif
}

} // namespace kestrune::platform
