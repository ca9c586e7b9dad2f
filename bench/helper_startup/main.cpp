// Helper start-up cost: the OBS module pays it for every operation. Measures the
// median wall time and peak memory of `Kestrune --recent` and `Kestrune --status`
// beside the baselines /bin/true (a bare spawn) and curl making the same status
// request, all in one run against the local reference service.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Sample {
    double millis;
    long peak_kib;
};

Sample run_once(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("command failed: " + args.front() + " " + args.back());
    }
    return {std::chrono::duration<double, std::milli>(elapsed).count(), usage.ru_maxrss};
}

struct Summary {
    double median_ms;
    long peak_kib;
};

Summary measure(const std::vector<std::string>& args, int runs) {
    run_once(args); // warm the page cache
    std::vector<double> times;
    long peak = 0;
    for (int i = 0; i < runs; ++i) {
        const Sample sample = run_once(args);
        times.push_back(sample.millis);
        peak = std::max(peak, sample.peak_kib);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], peak};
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

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: bench_helper_startup KESTRUNE REFSERVICE [RUNS]\n";
        return 2;
    }
    const std::string kestrune = argv[1];
    const std::string refservice = argv[2];
    const int runs = argc > 3 ? std::atoi(argv[3]) : 30;

    const fs::path scratch =
        fs::temp_directory_path() / ("kestrune-bench-" + std::to_string(getpid()));
    fs::create_directories(scratch / "config");
    setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    setenv("HOME", scratch.c_str(), 1);

    // The service prints "listening on URL" once it accepts connections.
    const fs::path url_file = scratch / "url";
    const std::string start = refservice + " --port 0 --data-dir " + (scratch / "data").string() +
                              " > " + url_file.string() + " 2>/dev/null & echo $!";
    const int service_pid = std::stoi(capture(start));
    std::string url;
    for (int i = 0; i < 200 && url.empty(); ++i) {
        usleep(50000);
        std::ifstream in(url_file);
        std::string line;
        if (std::getline(in, line) && line.rfind("listening on ", 0) == 0) {
            url = line.substr(13);
        }
    }
    if (url.empty()) {
        std::cerr << "the reference service did not start\n";
        kill(service_pid, SIGTERM);
        return 1;
    }
    setenv("KESTRUNE_API", url.c_str(), 1);

    const std::string record = capture("curl -sf -X POST " + url + "/admin/devices");
    fs::create_directories(scratch / "config" / "Kestrune");
    std::ofstream(scratch / "config" / "Kestrune" / "device.json") << record;
    std::string token;
    if (const auto at = record.find("\"device_token\""); at != std::string::npos) {
        const auto open = record.find('"', record.find(':', at) + 1);
        token = record.substr(open + 1, record.find('"', open + 1) - open - 1);
    }

    const fs::path clips = scratch / "out";
    fs::create_directories(clips / "Kestrune" / "formatted");
    for (int i = 0; i < 10; ++i) {
        std::ofstream(clips / "Kestrune" / "formatted" /
                      ("2024-05-01_21-07-3" + std::to_string(i) + "_Kestrune.mp4"))
            << std::string(4096, 'x');
    }

    const Summary spawn = measure({"/bin/true"}, runs);
    const Summary recent = measure({kestrune, "--recent", "--save-dir", clips.string()}, runs);
    const Summary curl = measure({"curl", "-sf", "-o", "/dev/null", "-H",
                                  "Authorization: Bearer " + token, url + "/api/addon/me"},
                                 runs);
    const Summary status = measure({kestrune, "--status"}, runs);

    std::printf("%-28s %10s %10s\n", "command", "median ms", "peak MiB");
    const std::pair<const char*, const Summary*> rows[] = {{"/bin/true (spawn)", &spawn},
                                                           {"Kestrune --recent", &recent},
                                                           {"curl status", &curl},
                                                           {"Kestrune --status", &status}};
    for (const auto& [name, s] : rows) {
        std::printf("%-28s %10.2f %10.2f\n", name, s->median_ms,
                    static_cast<double>(s->peak_kib) / 1024.0);
    }
    std::printf("\n--status / curl wall-time ratio: %.2f (goal <= 1.5)\n",
                status.median_ms / curl.median_ms);
    std::printf("--recent median: %.2f ms (goal <= 10 ms); peak memory %.2f MiB (goal < 16 MiB)\n",
                recent.median_ms,
                static_cast<double>(std::max(recent.peak_kib, status.peak_kib)) / 1024.0);

    kill(service_pid, SIGTERM);
    fs::remove_all(scratch);
    return 0;
}
