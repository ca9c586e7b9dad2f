/*
 * Runs child programs without a shell, captures their output and enforces a time limit.
 * run_process blocks its caller until the child has been reaped, and keeps the pid in g_children
 * meanwhile. stop_all_processes and ProcessHold use that set to kill running children, and the
 * flag and counter beside it to refuse new ones; g_mutex guards all three.
 */
#include "process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace refsvc {

namespace {

constexpr std::size_t output_keep = 64 * 1024;

std::mutex g_mutex;
std::set<pid_t> g_children;
bool g_stopping = false;
// A counter, so that holds may overlap: children are refused until the last one is gone.
int g_holds = 0;

// Callers hold g_mutex.
bool refusing() {
    return g_stopping || g_holds > 0;
}

bool stopping() {
    std::lock_guard lock(g_mutex);
    return refusing();
}

} // namespace

ProcResult run_process(const std::vector<std::string>& args, int timeout_s) {
    ProcResult result;
    if (args.empty() || stopping())
        return result;
    int fds[2];
    // Close-on-exec keeps other children from inheriting the write end, which would delay the end
    // of this child's output.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    // The service blocks its stop signals and ignores SIGPIPE; children must not inherit that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    {
        // Checking again, spawning and recording the pid under one lock means a stop either
        // prevents the child or finds it in the set.
        std::lock_guard lock(g_mutex);
        rc = refusing() ? ECANCELED
                        : posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
        if (rc == 0)
            g_children.insert(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // With its own copy open, the parent would never read end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    char buf[8192];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        // Wakes every 200 ms so that the deadline also catches a child that prints nothing.
        const int ready = poll(&p, 1, 200);
        if (ready > 0) {
            const ssize_t got = read(fds[0], buf, sizeof buf);
            if (got <= 0)
                break;
            result.output.append(buf, static_cast<std::size_t>(got));
            // Trims to the last 64 KiB only once 128 KiB is passed, so not every read has to move
            // the buffer.
            if (result.output.size() > 2 * output_keep)
                result.output.erase(0, result.output.size() - output_keep);
        } else if (ready < 0 && errno != EINTR) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(g_mutex);
        g_children.erase(pid);
    }
    // A child ended by a signal leaves exit_code at its default.
    if (!result.timed_out && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (result.output.size() > output_keep)
        result.output.erase(0, result.output.size() - output_keep);
    return result;
}

void stop_all_processes() {
    std::lock_guard lock(g_mutex);
    g_stopping = true;
    for (pid_t pid : g_children)
        kill(pid, SIGKILL);
}

// Kills the running children but does not wait for them; their run_process calls reap them. Unlike
// stop_all_processes, the refusal ends with this object.
ProcessHold::ProcessHold() {
    std::lock_guard lock(g_mutex);
    ++g_holds;
    for (pid_t pid : g_children)
        kill(pid, SIGKILL);
}

ProcessHold::~ProcessHold() {
    std::lock_guard lock(g_mutex);
    --g_holds;
}

} // namespace refsvc
