// Starting, killing and waiting for a helper child with posix_spawn.
#include "helper_environment.hpp"
#include "helper_process.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrune::testing {
namespace fs = std::filesystem;

std::string kestrune_binary() {
    return KESTRUNE_BINARY;
}

HelperProcess::HelperProcess(const std::vector<std::string>& args, const HelperEnv& env,
                             const std::string& program) {
    static std::atomic<int> counter{0};
    // The process id keeps test programs apart and the counter keeps children of one program
    // apart, so two helpers in one home do not share output files.
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fs::create_directories(env.home / "tmp");
    out_path_ = env.home / ("helper-" + tag + ".out");
    err_path_ = env.home / ("helper-" + tag + ".err");

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // argv holds pointers into argv_text, so that vector must be complete before this loop: a
    // later insertion could move the strings. The same holds for envp and env_text below.
    std::vector<char*> argv;
    for (auto& arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> inherited;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        inherited.emplace_back(*entry);
    }
    std::vector<std::string> env_text = helper_environment(env, inherited);
    std::vector<char*> envp;
    for (auto& entry : env_text) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // posix_spawn does not search PATH, so the program must be given as a path.
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv_text[0]);
    }
}

HelperProcess::~HelperProcess() {
    // After wait() the child is already reaped and its pid may belong to another process, so a
    // signal is sent just when no exit was recorded. The waitpid keeps a killed child from staying
    // a zombie.
    if (!exit_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void HelperProcess::kill(int signal) const {
    ::kill(pid_, signal);
}

int HelperProcess::wait(std::chrono::seconds limit) {
    if (exit_) {
        return *exit_;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    struct rusage usage {};
    for (;;) {
        // WNOHANG makes wait4 return 0 while the child runs, so the loop polls about every 20 ms
        // until the deadline, then kills and reaps it.
        const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::wait4(pid_, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    peak_kib_ = usage.ru_maxrss;
    // An exit with status 3 gives 3; an end by SIGKILL, as after the deadline, gives -9.
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return *exit_;
}

} // namespace kestrune::testing
