#include "ref_service.hpp"

#include "files.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <httplib.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrune::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int start_timeout_ms = 30000;
constexpr auto stop_grace = std::chrono::seconds(10);

} // namespace

json HttpReply::json() const {
    return nlohmann::json::parse(body, nullptr, false, true);
}

RefService::RefService(std::vector<std::string> args) : temp_("kestrune-refsvc-") {
    start(RefServiceOptions{std::move(args), false});
}

RefService::RefService(RefServiceOptions options) : temp_("kestrune-refsvc-") {
    start(options);
}

RefService::~RefService() {
    stop();
}

void RefService::start(const RefServiceOptions& options) {
    https_ = options.https;
    data_dir_ = temp_ / "data";
    tls_dir_ = temp_ / "tls";
    log_path_ = temp_ / "refservice.log";
    std::vector<std::string> args{KESTRUNE_REFSERVICE_PATH, "--port", "0", "--data-dir",
                                  data_dir_.string()};
    if (https_)
        args.insert(args.end(), {"--https", "--tls-dir", tls_dir_.string()});
    args.insert(args.end(), options.args.begin(), options.args.end());

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start ") + KESTRUNE_REFSERVICE_PATH);
    }
    out_fd_ = fds[0];

    // The service prints exactly one line once it accepts connections.
    std::string line;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(start_timeout_ms);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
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
        stop();
        throw std::runtime_error("the reference service did not start: " + line + "\n" + log());
    }
    url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
}

std::string RefService::ca_file() const {
    return https_ ? (tls_dir_ / "cert.pem").string() : "";
}

std::string RefService::log() const {
    return read_text(log_path_);
}

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) <
               std::tolower(static_cast<unsigned char>(y));
    });
}

namespace {

httplib::Client make_client(const std::string& url, const std::string& ca_file, int timeout_s) {
    httplib::Client cli(url);
    cli.set_connection_timeout(10);
    cli.set_read_timeout(timeout_s);
    cli.set_write_timeout(timeout_s);
    if (!ca_file.empty()) {
        cli.set_ca_cert_path(ca_file.c_str());
        cli.enable_server_certificate_verification(true);
    }
    return cli;
}

} // namespace

HttpReply RefService::request(const std::string& method, const std::string& path,
                              const std::string& body, const std::string& content_type,
                              const Headers& headers) const {
    httplib::Client cli = make_client(url_, ca_file(), 60);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = httplib::Headers(headers.begin(), headers.end());
    req.body = body;
    if (!content_type.empty())
        req.set_header("Content-Type", content_type);
    const httplib::Result res = cli.send(req);
    HttpReply reply;
    if (!res) {
        reply.error = httplib::to_string(res.error());
        return reply;
    }
    reply.status = res->status;
    reply.body = res->body;
    reply.headers = Headers(res->headers.begin(), res->headers.end());
    return reply;
}

HttpReply RefService::authed(const std::string& method, const std::string& path,
                             const std::string& token, const std::string& body,
                             const std::string& content_type, Headers headers) const {
    headers.emplace("Authorization", "Bearer " + token);
    return request(method, path, body, content_type, headers);
}

json RefService::admin(const std::string& method, const std::string& path, const json& body) const {
    const HttpReply r = request(method, path, body.is_null() ? "" : body.dump(),
                                body.is_null() ? "" : "application/json");
    if (r.status < 200 || r.status > 299)
        throw std::runtime_error("admin " + method + " " + path + " answered " +
                                 std::to_string(r.status) + " " + r.error + r.body);
    return r.json();
}

int RefService::inject_fault(const json& fault) const {
    return admin("POST", "/admin/faults", fault).at("id").get<int>();
}

json RefService::create_device(const std::string& login) const {
    json body = json::object();
    if (!login.empty())
        body["login"] = login;
    return admin("POST", "/admin/devices", body);
}

long RefService::peak_rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int RefService::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + stop_grace;
        pid_t done = 0;
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            exit_status_ = -1;
        } else {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        pid_ = -1;
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
    return exit_status_;
}

} // namespace kestrune::testing
