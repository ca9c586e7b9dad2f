// kestrune-refservice: the local reference service. Prints one line once it listens,
// "listening on <url>" (and a second for the plain listener of --plain-port), and stops
// cleanly on SIGTERM or SIGINT.
#include "command_line.hpp"
#include "conn_server.hpp"
#include "fault_hooks.hpp"
#include "options.hpp"
#include "process.hpp"
#include "processor.hpp"
#include "reset.hpp"
#include "service.hpp"
#include "store.hpp"
#include "tls_cert.hpp"
#include "traffic.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace refsvc;

namespace {

constexpr int pool_threads = 32;

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Gives the port bound; throws when it cannot listen.
int bind_listener(ConnServer& srv, const std::string& host, int wanted) {
    const int port =
        wanted == 0 ? srv.bind_to_any_port(host) : (srv.bind_to_port(host, wanted) ? wanted : -1);
    if (port <= 0)
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(wanted));
    return port;
}

// Settings, hooks and routes of one listener; all listeners share the service's state.
void set_up(ConnServer& srv, Service& svc, RequestGate& gate, ServiceReset& reset) {
    srv.new_task_queue = [] { return new httplib::ThreadPool(pool_threads); };
    srv.set_read_timeout(30);
    srv.set_write_timeout(30);
    srv.set_keep_alive_timeout(5);
    // The log level decides whether these show (-v, also after a reset).
    srv.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        spdlog::info("{} {} -> {}", req.method, req.target, res.status);
    });
    srv.set_gate(&gate, is_reset_request);
    install_traffic_hooks(srv, svc);
    add_device_routes(srv, svc);
    add_account_routes(srv, svc);
    add_clip_routes(srv, svc);
    add_desktop_routes(srv, svc);
    add_preview_routes(srv, svc);
    add_admin_routes(srv, svc);
    add_reset_route(srv, svc, reset);
    add_page_routes(srv, svc);
}

// Removes the data folder on exit when this run made it.
struct TempData {
    fs::path path;
    ~TempData() {
        if (!path.empty()) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
};

int serve(Options opts) {
    TempData temp;
    if (opts.data_dir.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "kestrune-refservice-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("cannot make a data folder");
        opts.data_dir = temp.path = tmpl;
    }
    fs::create_directories(opts.data_dir);
    opts.data_dir = fs::canonical(opts.data_dir);

    SSL_CTX* tls = nullptr;
    if (opts.https) {
        if (opts.tls_dir.empty())
            opts.tls_dir = opts.data_dir / "tls";
        ensure_certificate(opts.tls_dir);
        tls = make_tls_context(opts.tls_dir);
    }
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_owner(tls, &SSL_CTX_free);

    validate(opts);
    Settings settings(opts);
    ServiceClock clock;
    Store store(clock);
    Traffic traffic;
    StopSignal stop;
    Processor processor(settings, store, opts.data_dir);

    RequestGate gate; // before the listeners, whose requests pass it
    ConnServer srv(tls);
    std::optional<ConnServer> plain_srv;
    const int port = bind_listener(srv, opts.host, opts.port);
    int plain_port = -1;
    if (opts.plain_port >= 0)
        plain_port = bind_listener(plain_srv.emplace(nullptr), opts.host, opts.plain_port);
    const std::string url = std::string(opts.https ? "https" : "http") + "://" +
                            url_host(opts.host) + ":" + std::to_string(port);
    const std::string plain_url =
        "http://" + url_host(opts.host) + ":" + std::to_string(plain_port);

    Service svc{settings, clock, store, traffic, processor, stop, opts.data_dir, url};
    Service plain_svc{settings, clock, store, traffic, processor, stop, opts.data_dir, plain_url};
    std::vector<ConnServer*> servers{&srv};
    if (plain_srv)
        servers.push_back(&*plain_srv);
    ServiceReset reset(svc, gate, servers,
                       {opts.host, port, opts.https, opts.tls_dir, plain_port, opts.data_dir});
    set_up(srv, svc, gate, reset);
    if (plain_srv)
        set_up(*plain_srv, plain_svc, gate, reset);
    processor.start(opts.workers);

    // Signals stay blocked in every thread; this one waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    std::atomic<std::size_t> listening{servers.size()};
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        spdlog::info("stopping on signal {}", sig);
        stop.raise();
        stop_all_processes();
        // stop() does nothing to a listener that has not begun to accept yet (and must not
        // come twice): stop each once it runs, until all have ended.
        std::vector<bool> stopped(servers.size(), false);
        while (listening > 0) {
            for (std::size_t i = 0; i < servers.size(); ++i) {
                if (!stopped[i] && servers[i]->is_running()) {
                    servers[i]->stop();
                    stopped[i] = true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    std::cout << "listening on " << url << "\n";
    if (plain_srv)
        std::cout << "listening on " << plain_url << "\n";
    std::cout << std::flush;
    // Either listener ending by itself stops the whole service.
    const auto listen = [&stop, &listening](ConnServer& s) {
        const bool clean = s.listen_after_bind();
        --listening;
        if (!stop.raised())
            kill(getpid(), SIGTERM); // wakes the waiter
        return clean;
    };
    bool plain_clean = true;
    std::thread plain_thread;
    if (plain_srv)
        plain_thread = std::thread([&] { plain_clean = listen(*plain_srv); });
    const bool clean = listen(srv);
    waiter.join();
    if (plain_thread.joinable())
        plain_thread.join();
    processor.stop();
    return clean && plain_clean ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so only the waiter thread sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    CommandLine line;
    CLI11_PARSE(line.app(), argc, argv);
    Options opts = line.options();

    // Standard output carries only the "listening on" line; logs go to standard error.
    spdlog::set_default_logger(spdlog::stderr_color_mt("refservice"));
    spdlog::set_level(opts.verbose ? spdlog::level::info : spdlog::level::warn);

    try {
        return serve(std::move(opts));
    } catch (const std::exception& e) {
        std::cerr << "kestrune-refservice: " << e.what() << '\n';
        return 1;
    }
}
