/*
 * Runs nginx as a child process with a generated configuration, so a test has a local RTMP
 * endpoint. The constructor writes the configuration, forks, and returns once the port accepts a
 * connection; the destructor ends and reaps the child. Whether a stream is coming in is judged
 * from the error log in the same temporary folder, which must therefore outlive the process.
 */
#include "rtmp_server.hpp"

#include "files.hpp"
#include "obs_harness.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrune::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* nginx = "/usr/sbin/nginx";
constexpr const char* rtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

// Probes by making a real TCP connection and closing it at once. A refused connection, or no
// socket to try with, counts as not listening.
bool listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

RtmpServer::RtmpServer() : folder_("kestrune-rtmp-"), port_(unused_port()) {
    // Checked before anything is forked, so a missing package is reported by name instead of as a
    // server that never listened.
    if (!fs::exists(nginx) || !fs::exists(rtmpModule)) {
        throw std::runtime_error("nginx with libnginx-mod-rtmp is not installed "
                                 "(apt-get install nginx libnginx-mod-rtmp)");
    }
    const fs::path root = folder_.path();
    fs::create_directories(root / "logs");
    // Everything under the test's folder: no system configuration, no pid
    // file or log of the system's nginx. The master stays in the foreground,
    // our child, and one worker takes the stream.
    std::ofstream(root / "nginx.conf")
        << "load_module " << rtmpModule << ";\n"
        << "worker_processes 1;\n"
        << "pid " << (root / "nginx.pid").string() << ";\n"
        << "error_log " << (root / "logs/error.log").string() << " info;\n"
        << "events { worker_connections 64; }\n"
        << "rtmp { server { listen 127.0.0.1:" << port_
        << "; application live { live on; record off; } } }\n";
    // The configuration stream was a temporary and is closed by now, so the child finds a complete
    // file.
    pid_ = ::fork();
    // `execl` returns only on failure. The child then leaves through `_exit`, which skips the exit
    // handlers and stream buffers copied from the test process.
    if (pid_ == 0) {
        const std::string prefix = root.string() + "/";
        const std::string config = (root / "nginx.conf").string();
        ::execl(nginx, nginx, "-p", prefix.c_str(), "-c", config.c_str(), "-g", "daemon off;",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) {
        throw std::runtime_error("cannot start nginx");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listening(port_)) {
        int status = 0;
        // `waitpid` with WNOHANG gives 0 while the child runs and its pid once it has ended, so a
        // bad configuration or a failed exec (status 127) is noticed at the next poll, not after
        // the full 10 seconds.
        if (::waitpid(pid_, &status, WNOHANG) == pid_ ||
            std::chrono::steady_clock::now() > deadline) {
            // Read before throwing, because unwinding destroys `folder_`. The destructor of a
            // half-constructed object does not run, so the child has to be dealt with here as
            // well.
            const std::string log = read_text(root / "logs/error.log");
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            throw std::runtime_error("nginx did not listen on port " + std::to_string(port_) +
                                     ": " + log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

RtmpServer::~RtmpServer() {
    if (pid_ <= 0) {
        return;
    }
    // SIGTERM is nginx's fast shutdown: the master ends its worker, then itself.
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Allows up to 100 waits of 50 ms, about 5 seconds, for a normal exit.
    for (int tries = 0; tries < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Gives 0 only if the child is still running. If the loop already reaped it, this call returns
    // -1 and no SIGKILL is sent to a pid that is no longer ours.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
}

std::string RtmpServer::url() const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live";
}

bool RtmpServer::publishing() const {
    const std::string log = read_text(folder_.path() / "logs/error.log");
    // Looks at the last publish in the log: "publish, deleteStream, publish" means streaming,
    // while a deleteStream after the last publish means it has ended. A log without a publish
    // gives false.
    const auto published = log.rfind("publish: name=");
    return published != std::string::npos &&
           log.find("deleteStream", published) == std::string::npos;
}

} // namespace kestrune::testing
