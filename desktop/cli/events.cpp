#include "events.hpp"

#include <cstdio>

#if defined(_WIN32)
#include "kestrune/platform/win32.hpp"

#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kestrune::cli {

void emit(const json& event) {
    const std::string line = dump_line(event) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Output to a pipe is buffered, so without this a reader would see progress late.
    std::fflush(stdout);
}

void fix_stdout() {
#if defined(_WIN32)
    if (_fileno(stdout) >= 0 && _get_osfhandle(_fileno(stdout)) != -1) {
        return;
    }
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_TEXT);
        if (fd >= 0 && _dup2(fd, 1) == 0) {
            return;
        }
    }
    FILE* ignored = nullptr;
    // A windowed program typed in a console gets no handle of its own: its
    // lines go to that console, so `Kestrune.exe --status` in cmd still prints.
    if (AttachConsole(ATTACH_PARENT_PROCESS) && freopen_s(&ignored, "CONOUT$", "w", stdout) == 0) {
        return;
    }
    freopen_s(&ignored, "NUL", "w", stdout);
#else
    // A reader that went away must not kill the helper mid-job.
    std::signal(SIGPIPE, SIG_IGN);
    if (::fcntl(STDOUT_FILENO, F_GETFD) != -1) {
        return;
    }
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0 && null_fd != STDOUT_FILENO) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
#endif
}

} // namespace kestrune::cli
