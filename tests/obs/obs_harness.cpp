/*
 * Drives one OBS instance by running a shell script through popen, with a verb and the harness's
 * temporary root as arguments. The script answers in KEY=value lines, which become a map:
 * "prepare" yields the folders, "stop" the exit status. A failed verb becomes an exception that
 * carries the script's output and the log. Construction must succeed before a start, and
 * destruction stops what still runs before it deletes the root.
 */
#include "obs_harness.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrune::testing {
namespace fs = std::filesystem;

namespace {

// Inside single quotes the shell expands nothing, so only a quote itself needs care: it closes the
// string, adds an escaped quote and reopens, turning it's into 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

} // namespace

ObsHarness::ObsHarness() {
    // mkdtemp overwrites the six X's in place, so root_ can be taken from this string only after
    // the call.
    std::string pattern = (fs::temp_directory_path() / "kestrune-obs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    root_ = pattern;
    const auto paths = run("prepare");
    obs_dir_ = paths.at("OBS_CONFIG_DIR");
    recordings_ = paths.at("OBS_RECORDINGS");
}

ObsHarness::~ObsHarness() {
    try {
        stop();
    } catch (...) {
        // Leaving the folder behind is all that can go wrong here.
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void ObsHarness::start(int port) {
    // Set before the script runs, so a start that throws halfway is still stopped by the
    // destructor.
    running_ = true;
    (void)run("start", std::to_string(port));
}

void ObsHarness::stop() {
    if (running_) {
        // Cleared first, so a "stop" that throws is not run again by the destructor; exit_code_
        // then keeps its earlier value.
        running_ = false;
        const auto values = run("stop");
        const auto code = values.find("OBS_EXIT");
        exit_code_ = code == values.end() ? -1 : std::atoi(code->second.c_str());
    }
}

// Does not go through run(), which calls this while building its own error; a failed popen gives
// an empty text instead of an exception.
std::string ObsHarness::log() const {
    std::string text;
    const std::string command = quoted(KESTRUNE_OBS_HARNESS) + " log " + quoted(root_.string());
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        std::size_t n = 0;
        while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
            text.append(buffer.data(), n);
        }
        pclose(pipe);
    }
    return text;
}

std::map<std::string, std::string> ObsHarness::run(const std::string& verb,
                                                   const std::string& extra) const {
    const std::string command = quoted(KESTRUNE_OBS_HARNESS) + " " + verb + " " +
                                quoted(root_.string()) + " " + extra + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string output;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    // Reads to end of file before pclose, since a script blocked on a full pipe would never exit.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("obs_harness.sh " + verb + " failed:\n" + output + "\n" + log());
    }
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < output.size()) {
        // A last line without a newline ends at the output's size.
        const std::size_t end = std::min(output.find('\n', start), output.size());
        const std::string line = output.substr(start, end - start);
        // Splits at the first '=', so a value may contain more of them; a repeated key keeps its
        // last value.
        if (const auto equals = line.find('='); equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        start = end + 1;
    }
    return values;
}

int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("no socket");
    }
    // The zeroed port asks the kernel to pick a free one, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace kestrune::testing
