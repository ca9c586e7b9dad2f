/*
 * Runs a program with its standard streams on pipes and lets a test follow its output line by
 * line. The constructor spawns the child and gives the read end of the output pipe to a thread in
 * read_output, which cuts the bytes into lines_ under mutex_ and signals changed_; wait_line and
 * lines read that list from the test's side. wait_exit reaps the child and keeps the result in
 * status_, which tells the destructor whether the process still has to be ended. The destructor
 * joins the thread last, after killing the process group, because the thread runs until the output
 * pipe ends.
 */
#include "child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace meldtest {

namespace {

// Overlays the changes on the inherited environment. The map holds each name once, so an inherited
// A=1 with a change of A to 2 gives a single "A=2".
std::vector<std::string> merged_environment(const Child::Env& changes) {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Splits at the first '=', so "X=a=b" keeps "a=b" as its value; an entry without '=' is
        // dropped.
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            values[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            values[name] = *value;
        } else {
            values.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : values) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// The result points into `texts`, which must outlive it and stay unmodified; the closing null is
// how exec-style calls find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

Child::Child(const std::vector<std::string>& args, const Env& env) {
    int out[2];
    int in[2];
    // Close-on-exec keeps the original descriptors out of the child, which gets just the dup2
    // copies. If it inherited in[1], it would never see end-of-file on its own standard input.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // Its own process group, so ending it also ends what it started (ffmpeg).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> arg_texts(args);
    std::vector<std::string> env_texts = merged_environment(env);
    auto argv = pointers(arg_texts);
    auto envp = pointers(env_texts);
    // posix_spawnp returns the error number instead of setting errno, hence strerror(failed)
    // below.
    const int failed =
        posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(in[0]);
    if (failed != 0) {
        ::close(out[0]);
        ::close(in[1]);
        throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(failed));
    }
    input_ = in[1];
    // The parent's copy of out[1] is closed by now, so the thread sees end-of-file once the last
    // process holding the write end is gone.
    reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
}

Child::~Child() {
    // An empty status_ means not yet reaped. The negative pid addresses the whole group, whose id
    // equals pid_ because of setpgroup(0) at the start.
    if (!status_ && pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(10))) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL); // whatever of the group is left
    }
    if (input_ >= 0) {
        ::close(input_);
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

void Child::read_output(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // A line may span several reads, so the unfinished rest stays in `pending`: "ab\ncd"
        // yields "ab" and keeps "cd".
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            const std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            changed_.notify_all();
        }
    }
    ::close(fd);
    const std::lock_guard lock(mutex_);
    // Output that ends without a newline still counts as a last line.
    if (!pending.empty()) {
        lines_.push_back(pending);
    }
    ended_ = true;
    changed_.notify_all();
}

std::optional<std::string> Child::wait_line(const std::function<bool(const std::string&)>& match,
                                            std::chrono::seconds limit, std::size_t from) {
    std::unique_lock lock(mutex_);
    // `next` survives the wake-ups, so `match` sees each line once and may keep a count. It runs
    // with mutex_ held and must not call lines() or output(), which would lock it again.
    std::size_t next = from;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (match(lines_[next])) {
                return lines_[next];
            }
        }
        // The wait gives up the lock, so lines may have arrived before a time-out is noticed; they
        // get one last look.
        if (ended_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; next < lines_.size(); ++next) {
                if (match(lines_[next])) {
                    return lines_[next];
                }
            }
            return std::nullopt;
        }
    }
}

std::optional<std::string> Child::wait_prefix(const std::string& prefix,
                                              std::chrono::seconds limit) {
    return wait_line([&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; },
                     limit);
}

std::vector<std::string> Child::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::string Child::output() const {
    std::string text;
    for (const auto& line : lines()) {
        text += line + "\n";
    }
    return text;
}

void Child::write(const std::string& text) const {
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write to the child");
    }
}

std::optional<int> Child::wait_exit(std::chrono::seconds limit) {
    // A reaped pid cannot be waited for again, so later calls answer from here.
    if (status_) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Exit code 3 gives 3; death by SIGKILL gives -9.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace meldtest
