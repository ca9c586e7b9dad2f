/*
 * Runs the reference service as a child process and learns its addresses from the lines it prints.
 * The constructor returns only once the first line has arrived and throws if it does not; standard
 * error goes to a log file that can be read at any time. stop() ends the child, collects its
 * status and closes the pipe, and both the destructor and a failed start rely on it.
 */
#include "ref_service_process.hpp"

#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrune::testing {

namespace {

constexpr int start_timeout_ms = 30000;
constexpr auto stop_grace = std::chrono::seconds(10);

} // namespace

ServiceProcess::ServiceProcess(const std::vector<std::string>& args, std::filesystem::path log_path)
    : log_path_(std::move(log_path)) {
    std::vector<std::string> command{KESTRUNE_REFSERVICE_PATH};
    command.insert(command.end(), args.begin(), args.end());

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The copy made on descriptor 1 does not
    // carry the flag, so standard output stays open.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    // The pointers refer to the strings in `command`, which must not change before the spawn.
    for (const auto& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child now holds the only write end, so if it dies early the read below sees end of file
    // and does not wait for the full time limit.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start ") + KESTRUNE_REFSERVICE_PATH);
    }
    out_fd_ = fds[0];

    // The service prints one line per listener once it accepts connections.
    const bool two = std::find(args.begin(), args.end(), "--plain-port") != args.end();
    auto lines_in = [](const std::string& text) {
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    std::string line;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(start_timeout_ms);
    // One read may bring half a line or both lines, so newlines are counted over all the text so
    // far. The poll wakes every 200 ms to check the deadline.
    while (lines_in(line) < (two ? 2u : 1u) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[256];
        const ssize_t got = read(out_fd_, buf, sizeof buf);
        if (got <= 0)
            break;
        line.append(buf, static_cast<std::size_t>(got));
    }
    static const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0 || line.find('\n') == std::string::npos) {
        // The destructor does not run when the constructor throws, so the child and the pipe are
        // cleaned up here.
        stop();
        throw std::runtime_error("the reference service did not start: " + line + "\n" + log());
    }
    url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
    if (two) {
        const std::string second = line.substr(line.find('\n') + 1);
        if (second.rfind(prefix, 0) == 0) {
            plain_url_ = second.substr(prefix.size(), second.find('\n') - prefix.size());
        }
    }
}

ServiceProcess::~ServiceProcess() {
    stop();
}

std::string ServiceProcess::log() const {
    return read_text(log_path_);
}

long ServiceProcess::peak_rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    // Linux writes the line as "VmHWM:     5120 kB"; std::stol skips the blanks and stops at the
    // unit. After stop() there is no such process and the result is -1, so ask before stopping.
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int ServiceProcess::stop() {
    // The check matters on a second call: kill() with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + stop_grace;
        pid_t done = 0;
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Still running after the grace period: SIGKILL cannot be ignored, so the blocking wait
        // ends and leaves no zombie. A forced end counts as -1, like an end by any signal.
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            exit_status_ = -1;
        } else {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        pid_ = -1;
    }
    // The read end stays open until the child is gone, since a write to a pipe without a reader
    // would raise SIGPIPE in it.
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
    return exit_status_;
}

} // namespace kestrune::testing
