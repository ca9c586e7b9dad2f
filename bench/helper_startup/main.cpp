// Helper start-up cost: the OBS module pays it for every operation. Measures the
// median wall time and peak memory of `Kestrune --recent` and `Kestrune --status`
// over HTTPS and plain HTTP against the local reference service, as a server
// without a session bus runs them and as a desktop does (a session bus with a
// Secret Service holding the token), beside the baselines /bin/true (a bare
// spawn) and curl making the same status request with the token on its
// command line.
// The commands are alternated, one round of all of them at a time, so a change
// in machine load hits every row alike. Runs inside a private D-Bus session
// with gnome-keyring (run.sh starts it).
#include "kestrune/platform/credential_store.hpp"
#include "kestrune/storage.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Command {
    std::string name;
    std::vector<std::string> args;
    // Variables set for this command; an empty value removes the variable.
    std::map<std::string, std::string> env;
    std::vector<double> millis;
    long peak_kib = 0;
};

std::vector<std::string> environment_for(const Command& command) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (command.env.count(text.substr(0, text.find('='))) == 0) {
            out.push_back(text);
        }
    }
    for (const auto& [name, value] : command.env) {
        if (!value.empty()) {
            out.push_back(name + "=" + value);
        }
    }
    return out;
}

// Runs the command once with its standard output in `out`; gives the wall
// time in ms and records the child's peak memory.
double run_once(Command& command, const fs::path& out = "/dev/null") {
    std::vector<char*> argv;
    for (auto& arg : command.args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment_for(command);
    std::vector<char*> envp;
    for (auto& entry : env_text) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("command failed: " + command.name);
    }
    command.peak_kib = std::max(command.peak_kib, usage.ru_maxrss);
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        out += buffer.data();
    }
    pclose(pipe);
    return out;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string which(const std::string& program) {
    const std::string found = capture("command -v " + program);
    return found.substr(0, found.find('\n'));
}

// Stops the reference service however the run ends: a service left behind
// keeps the caller's pipes open, and a script reading them never ends.
struct StopService {
    int pid = 0;
    ~StopService() {
        if (pid > 0) {
            kill(pid, SIGTERM);
        }
    }
};

int run(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: bench_helper_startup KESTRUNE REFSERVICE [RUNS]\n";
        return 2;
    }
    const std::string kestrune = argv[1];
    const std::string refservice = argv[2];
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 30;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || !kestrune::platform::system_credential_store()) {
        std::cerr << "needs a session bus with a Secret Service (run through run.sh)\n";
        return 2;
    }

    const fs::path scratch =
        fs::temp_directory_path() / ("kestrune-bench-" + std::to_string(getpid()));
    const fs::path plain_config = scratch / "plain";     // token in device.json
    const fs::path desktop_config = scratch / "keyring"; // token in the Secret Service
    fs::create_directories(plain_config / "Kestrune");
    fs::create_directories(desktop_config / "Kestrune");

    // The service prints "listening on URL" once it accepts connections, for
    // HTTPS and then for plain HTTP.
    const fs::path url_file = scratch / "url";
    const std::string start = refservice + " --https --port 0 --plain-port 0 --data-dir " +
                              (scratch / "data").string() + " > " + url_file.string() +
                              " 2>/dev/null & echo $!";
    const StopService service{std::stoi(capture(start))};
    std::string url;
    std::string plain_url;
    for (int i = 0; i < 200 && plain_url.empty(); ++i) {
        usleep(50000);
        std::ifstream in(url_file);
        std::string line;
        if (std::getline(in, line) && line.rfind("listening on ", 0) == 0) {
            url = line.substr(13);
        }
        if (std::getline(in, line) && line.rfind("listening on ", 0) == 0) {
            plain_url = line.substr(13);
        }
    }
    if (url.empty() || plain_url.empty()) {
        std::cerr << "the reference service did not start\n";
        return 1;
    }
    const std::string ca = (scratch / "data" / "tls" / "cert.pem").string();

    const auto record = kestrune::json::parse(
        capture("curl -sf --cacert " + ca + " -X POST " + url + "/admin/devices"));
    const std::string token = record.at("device_token").get<std::string>();
    kestrune::TokenStore(plain_config / "Kestrune" / "device.json").save(record);
    kestrune::TokenStore(desktop_config / "Kestrune" / "device.json",
                         kestrune::platform::system_credential_store())
        .save(record);
    if (read_all(desktop_config / "Kestrune" / "device.json").find(token) != std::string::npos) {
        std::cerr << "the token did not go to the Secret Service\n";
        return 1;
    }

    const fs::path clips = scratch / "out";
    fs::create_directories(clips / "Kestrune" / "formatted");
    for (int i = 0; i < 10; ++i) {
        std::ofstream(clips / "Kestrune" / "formatted" /
                      ("2024-05-01_21-07-3" + std::to_string(i) + "_Kestrune.mp4"))
            << std::string(4096, 'x');
    }

    const std::map<std::string, std::string> common{
        {"HOME", scratch.string()}, {"KESTRUNE_API", url}, {"KESTRUNE_CA_BUNDLE", ca}};
    auto server = common; // no session bus: what a helper over SSH or in a service sees
    server["DBUS_SESSION_BUS_ADDRESS"] = "";
    server["XDG_CONFIG_HOME"] = plain_config.string();
    auto desktop = common;
    desktop["XDG_CONFIG_HOME"] = desktop_config.string();
    auto server_plain = server;
    server_plain["KESTRUNE_API"] = plain_url;
    auto desktop_plain = desktop;
    desktop_plain["KESTRUNE_API"] = plain_url;

    std::vector<Command> commands{
        {"/bin/true (spawn)", {"/bin/true"}, common, {}, 0},
        {"Kestrune --recent, no bus",
         {kestrune, "--recent", "--save-dir", clips.string()},
         server,
         {},
         0},
        {"Kestrune --recent, desktop",
         {kestrune, "--recent", "--save-dir", clips.string()},
         desktop,
         {},
         0},
        {"curl status (token in argv)",
         {which("curl"), "-sf", "--cacert", ca, "-o", "/dev/null", "-H",
          "Authorization: Bearer " + token, url + "/api/addon/me"},
         common,
         {},
         0},
        {"curl status, HTTP",
         {which("curl"), "-sf", "-o", "/dev/null", "-H", "Authorization: Bearer " + token,
          plain_url + "/api/addon/me"},
         common,
         {},
         0},
        // What one libsecret lookup costs by itself, for scale.
        {"secret-tool lookup",
         {which("secret-tool"), "lookup", "service", "kestrune-addon", "account",
          record.at("device_id").get<std::string>()},
         desktop,
         {},
         0},
        {"Kestrune --status, no bus", {kestrune, "--status"}, server, {}, 0},
        {"Kestrune --status, desktop", {kestrune, "--status"}, desktop, {}, 0},
        {"Kestrune --status, no bus, HTTP", {kestrune, "--status"}, server_plain, {}, 0},
        {"Kestrune --status, desktop, HTTP", {kestrune, "--status"}, desktop_plain, {}, 0},
    };

    // Each command once to warm the page cache, and the --status runs checked:
    // a benchmark of the offline path would measure nothing useful.
    for (auto& command : commands) {
        const fs::path out = scratch / "events";
        run_once(command, out);
        if (command.args.back() == "--status" &&
            read_all(out).find("\"linked\": true, \"login\"") == std::string::npos) {
            std::cerr << command.name << " did not reach the service: " << read_all(out);
            return 1;
        }
        command.peak_kib = 0;
    }
    for (int i = 0; i < runs; ++i) {
        for (auto& command : commands) {
            command.millis.push_back(run_once(command));
        }
    }

    std::printf("%d rounds, commands alternated, HTTPS unless marked HTTP\n", runs);
    std::printf("%-34s %10s %10s\n", "command", "median ms", "peak MiB");
    std::map<std::string, const Command*> by_name;
    for (const auto& command : commands) {
        by_name[command.name] = &command;
        std::printf("%-34s %10.2f %10.2f\n", command.name.c_str(), median(command.millis),
                    static_cast<double>(command.peak_kib) / 1024.0);
    }
    const auto ms = [&](const char* name) { return median(by_name.at(name)->millis); };
    const auto kib = [&](const char* name) { return by_name.at(name)->peak_kib; };
    long helper_peak = 0;
    for (const auto& command : commands) {
        if (command.args.front() == kestrune) {
            helper_peak = std::max(helper_peak, command.peak_kib);
        }
    }
    std::printf("\n--recent desktop / no bus: %.2f (goal <= 1.2)\n",
                ms("Kestrune --recent, desktop") / ms("Kestrune --recent, no bus"));
    std::printf("--status desktop / curl:   %.2f (goal <= 1.4)\n",
                ms("Kestrune --status, desktop") / ms("curl status (token in argv)"));
    std::printf("--status desktop / curl, HTTP: %.2f (goal <= 1.8)\n",
                ms("Kestrune --status, desktop, HTTP") / ms("curl status, HTTP"));
    std::printf("--status no bus / curl:    %.2f, HTTP %.2f\n",
                ms("Kestrune --status, no bus") / ms("curl status (token in argv)"),
                ms("Kestrune --status, no bus, HTTP") / ms("curl status, HTTP"));
    std::printf("peak memory: Kestrune %.2f MiB, curl %.2f MiB, difference %.2f MiB (goal <= 8)\n",
                static_cast<double>(helper_peak) / 1024.0,
                static_cast<double>(kib("curl status (token in argv)")) / 1024.0,
                static_cast<double>(helper_peak - kib("curl status (token in argv)")) / 1024.0);

    fs::remove_all(scratch);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& failure) {
        std::cerr << "bench_helper_startup: " << failure.what() << "\n";
        return 1;
    }
}
