// run_hidden on POSIX systems: one child process with its output captured
// and a time-out that kills it.
#include "kestrune/errors.hpp"
#include "kestrune/process.hpp"
#include "process_outcome.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// Handed to the spawn call below, so the child runs with this process's environment.
extern char** environ;

namespace kestrune {

using Clock = std::chrono::steady_clock;
using process_outcome::describe_timeout;
using process_outcome::finish;

namespace {

[[noreturn]] void throw_errno(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// The posix_spawn setup calls give an error number instead of setting errno.
// A step that did not take must stop the start: a child whose standard output
// was not pointed away would write into the helper's event stream.
void check_setup(int result, const char* step) {
    if (result != 0) {
        throw_errno(result, std::string("cannot prepare a child process (") + step + ")");
    }
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { check_setup(posix_spawn_file_actions_init(&actions), "file actions"); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void open(int fd, const char* path, int flags) {
        check_setup(posix_spawn_file_actions_addopen(&actions, fd, path, flags, 0), path);
    }
    void dup2(int from, int to) {
        check_setup(posix_spawn_file_actions_adddup2(&actions, from, to), "dup2");
    }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { check_setup(posix_spawnattr_init(&attributes), "attributes"); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Closes its descriptor at the end of the scope; -1 means it holds none. It cannot be copied,
// since a second owner would close a number that may by then belong to another file.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
};

// Both arguments have to be empty, because their fd is overwritten without a close.
void make_pipe(Fd& read_end, Fd& write_end) {
    int ends[2];
    // Setting the flag in a later call would leave a gap in which another thread's child could
    // inherit the ends.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw_errno(errno, "cannot make a pipe");
    }
    read_end.fd = ends[0];
    write_end.fd = ends[1];
}

// Signals are reported as negative numbers: exit code 2 stays 2, while a child ended by SIGTERM
// gives -15.
int decode_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return -1;
}

// Waits for the child; false when the deadline passed first.
bool reap(pid_t pid, int& status, const std::optional<Clock::time_point>& deadline) {
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
        if (done == pid) {
            return true;
        }
        if (done < 0 && errno != EINTR) {
            // ECHILD: someone else reaped it, so how it ended is unknown;
            // never report that as a success.
            throw_errno(errno, "cannot learn how the child process ended");
        }
        if (done == 0) {
            if (Clock::now() >= *deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// SIGKILL cannot be caught or ignored, so the blocking wait that follows needs no time-out of its
// own.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

RunResult run_hidden(const std::vector<std::string>& args, const RunOptions& options) {
    process_outcome::require_program(args);
    std::optional<Clock::time_point> deadline;
    if (options.timeout) {
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*options.timeout);
    }

    Fd out_read, out_write, err_read, err_write;
    FileActions files;
    files.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    if (options.capture) {
        make_pipe(out_read, out_write);
        make_pipe(err_read, err_write);
        // dup2 clears close-on-exec on the copies the child keeps.
        files.dup2(out_write.fd, STDOUT_FILENO);
        files.dup2(err_write.fd, STDERR_FILENO);
    } else {
        // Standard output of a helper carries its event lines: a child never writes there.
        files.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
        files.open(STDERR_FILENO, "/dev/null", O_WRONLY);
    }

    // The helper ignores SIGPIPE; its children get the default dispositions and mask.
    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    check_setup(posix_spawnattr_setsigdefault(&attributes.attributes, &defaults), "signals");
    check_setup(posix_spawnattr_setsigmask(&attributes.attributes, &empty_mask), "signal mask");
    check_setup(posix_spawnattr_setflags(
                    &attributes.attributes,
                    static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)),
                "flags");

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = args.front().find('/') == std::string::npos
                            ? ::posix_spawnp(&pid, argv[0], &files.actions, &attributes.attributes,
                                             argv.data(), environ)
                            : ::posix_spawn(&pid, argv[0], &files.actions, &attributes.attributes,
                                            argv.data(), environ);
    if (spawned != 0) {
        throw_errno(spawned, "cannot start " + args.front());
    }
    out_write.reset();
    err_write.reset();

    RunResult result;
    if (options.capture) {
        // Both pipes are read as data arrives, so a child that fills one of
        // them while we wait on the other never blocks.
        pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        char buffer[65536];
        int open_pipes = 2;
        while (open_pipes > 0) {
            int wait_ms = -1;
            if (deadline) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) {
                    kill_and_reap(pid);
                    throw TimeoutError(describe_timeout(args.front(), *options.timeout));
                }
                wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
            }
            const int ready = ::poll(fds, 2, wait_ms);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                const int saved = errno;
                kill_and_reap(pid);
                throw_errno(saved, "cannot read the output of " + args.front());
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    fds[i].fd = -1; // poll ignores negative descriptors
                    --open_pipes;
                }
            }
        }
    }
    int status = 0;
    if (!reap(pid, status, deadline)) {
        kill_and_reap(pid);
        throw TimeoutError(describe_timeout(args.front(), *options.timeout));
    }
    result.exit_code = decode_status(status);
    return finish(std::move(result), args, options);
}

} // namespace kestrune
