/*
 * Runs a program to its end in one of two ways: through run_hidden on Windows, elsewhere with
 * posix_spawnp and one pipe that takes both output streams in the order they are written. A failed
 * start is not thrown to the caller; it shows as the exit_code of -1 that the result begins with.
 */
#include "run_command.hpp"

#if defined(_WIN32)
#include "kestrune/process.hpp"

#include <exception>
#else
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace kestrune::testing {

#if defined(_WIN32)

// The library's own child process on Windows; its two streams are joined,
// standard output first, as the callers only read the text for messages.
CommandResult run_command(const std::vector<std::string>& args) {
    CommandResult result;
    try {
        const RunResult run = run_hidden(args);
        result.exit_code = run.exit_code;
        result.output = run.out + run.err;
    } catch (const std::exception& error) {
        // exit_code stays -1, and the reason takes the place of the program's output.
        result.output = error.what();
    }
    return result;
}

#else

CommandResult run_command(const std::vector<std::string>& args) {
    CommandResult result;
    int fds[2];
    if (args.empty() || pipe2(fds, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The read loop ends only when no write end is left open, this one included.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return result;
    }
    char buf[8192];
    // Reading comes before waitpid: a child that fills the pipe blocks until someone reads, and
    // waiting first would then hang both.
    for (;;) {
        const ssize_t got = read(fds[0], buf, sizeof buf);
        if (got > 0)
            result.output.append(buf, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code, so -1 stays.
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

#endif

} // namespace kestrune::testing
