/*
 * Checks that a string is a plain web address and hands it to the desktop's default handler.
 * open_url passes nothing on that is_web_url refuses, so file paths and other schemes never reach
 * the platform's opener. Windows goes through the shell API; elsewhere a short-lived child spawns
 * the opener and its exit status carries the outcome back.
 */
#include "kestrune/platform/open_url.hpp"

#include <algorithm>
#include <cctype>

#if defined(_WIN32)
#include "kestrune/platform/win32.hpp"

#include <shellapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace kestrune::platform {

bool is_web_url(const std::string& url) {
    std::string lower = url.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool scheme_ok = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
    // Control characters and spaces have no place in a URL we pass on.
    const bool clean = std::none_of(url.begin(), url.end(),
                                    [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
    return scheme_ok && clean && url.find("://") + 3 < url.size();
}

bool open_url(const std::string& url) {
    if (!is_web_url(url)) {
        return false;
    }
#if defined(_WIN32)
    // With -1 as the input length, the count includes the terminating null.
    const int length = MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, wide.data(), length);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32.
    return result > 32;
#else
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    // The opener is started in a grandchild so it is never left as a zombie
    // and never waited for.
    pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        setsid();
        pid_t grandchild = 0;
        char* argv[] = {const_cast<char*>(opener), const_cast<char*>(url.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&grandchild, opener, &actions, nullptr, argv, environ);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which must not
        // run or be flushed twice.
        _exit(spawned == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // True means the opener was spawned, not that a page was shown.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

} // namespace kestrune::platform
