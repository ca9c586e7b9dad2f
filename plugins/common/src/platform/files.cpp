#include "kestrune/platform/files.hpp"

#include "kestrune/platform/random.hpp"
#include "kestrune/process.hpp"

#include <fstream>
#include <system_error>

#if defined(_WIN32)
#include "platform/win32.hpp"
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

} // namespace

void write_file_atomic(const fs::path& target, std::string_view content, bool owner_only) {
    const fs::path temp =
        target.parent_path() / ("." + target.filename().string() + "." + random_hex(6) + ".tmp");
#if defined(_WIN32)
    (void)owner_only;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) {
            throw fs::filesystem_error("cannot write", temp,
                                       std::make_error_code(std::errc::io_error));
        }
    }
#else
    mode_t mode = owner_only ? 0600 : 0644;
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    }
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        throw_errno("cannot create", temp);
    }
    // open() applies the umask; set the intended bits explicitly.
    ::fchmod(fd, mode);
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int saved = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            errno = saved;
            throw_errno("cannot write", temp);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        throw_errno("cannot write", temp);
    }
#endif
    std::error_code error;
    fs::rename(temp, target, error);
    if (error) {
        fs::remove(temp);
        throw fs::filesystem_error("cannot replace", target, error);
    }
}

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

void copy_file_replacing(const fs::path& source, const fs::path& target) {
#if defined(_WIN32)
    // MinGW's std::filesystem refuses to overwrite an existing file here.
    if (CopyFileW(source.c_str(), target.c_str(), FALSE) == 0) {
        throw fs::filesystem_error(
            "cannot copy file", source, target,
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
#else
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
#endif
}

void hide_folder(const fs::path& folder) {
#if defined(_WIN32)
    RunOptions options;
    options.timeout = std::chrono::seconds(30);
    (void)run_hidden({"attrib", "+h", folder.string()}, options);
#else
    (void)folder;
#endif
}

} // namespace kestrune::platform
