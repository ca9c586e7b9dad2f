#include "helper_process.hpp"

#include "files.hpp"
#include "kestrune/storage.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrune::testing {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> environment(const HelperEnv& env) {
    const std::map<std::string, std::string> overrides{
        {"HOME", env.home.string()},
        {"XDG_CONFIG_HOME", (env.home / "config").string()},
        {"KESTRUNE_API", env.api},
        // The self-test leaves its scratch folder behind: keep it inside the test's.
        {"TMPDIR", (env.home / "tmp").string()},
    };
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        // No session bus unless asked: the device record stays in its file.
        if (overrides.count(name) != 0 || env.extra.count(name) != 0 ||
            (name == "DBUS_SESSION_BUS_ADDRESS" && !env.session_bus) ||
            (name == "PATH" && env.path)) {
            continue;
        }
        out.push_back(text);
    }
    for (const auto& [name, value] : overrides) {
        out.push_back(name + "=" + value);
    }
    if (env.path) {
        out.push_back("PATH=" + *env.path);
    }
    for (const auto& [name, value] : env.extra) {
        out.push_back(name + "=" + value);
    }
    return out;
}

} // namespace

std::string kestrune_binary() {
    return KESTRUNE_BINARY;
}

fs::path helper_config(const fs::path& home) {
    return home / "config" / "Kestrune";
}

void link_helper(const fs::path& home, const json& record) {
    fs::create_directories(helper_config(home));
    TokenStore(helper_config(home) / "device.json").save(record);
}

HelperProcess::HelperProcess(const std::vector<std::string>& args, const HelperEnv& env,
                             const std::string& program) {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fs::create_directories(env.home / "tmp");
    out_path_ = env.home / ("helper-" + tag + ".out");
    err_path_ = env.home / ("helper-" + tag + ".err");

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment(env);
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
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv_text[0]);
    }
}

HelperProcess::~HelperProcess() {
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
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return *exit_;
}

std::string HelperProcess::out() const {
    return read_text(out_path_);
}

std::string HelperProcess::err() const {
    return read_text(err_path_);
}

std::vector<std::string> HelperProcess::lines() const {
    std::vector<std::string> lines;
    std::istringstream stream(out());
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<json> HelperProcess::events() const {
    std::vector<json> events;
    for (const auto& line : lines()) {
        events.push_back(json::parse(line));
    }
    return events;
}

HelperResult run_helper(const std::vector<std::string>& args, const HelperEnv& env) {
    HelperProcess helper(args, env);
    const int code = helper.wait();
    return {code, helper.lines(), helper.events(), helper.err()};
}

} // namespace kestrune::testing
