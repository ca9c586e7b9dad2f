// kestrune-refservice: the local reference service. Prints one line once it listens,
// "listening on <url>", and stops cleanly on SIGTERM or SIGINT.
#include "conn_server.hpp"
#include "fault_hooks.hpp"
#include "options.hpp"
#include "process.hpp"
#include "processor.hpp"
#include "service.hpp"
#include "store.hpp"
#include "tls_cert.hpp"
#include "traffic.hpp"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace refsvc;

namespace {

constexpr int pool_threads = 32;

std::vector<std::string> split_list(const std::string& csv) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= csv.size()) {
        const std::size_t comma = std::min(csv.find(',', start), csv.size());
        if (comma > start)
            out.push_back(csv.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

void add_options(CLI::App& app, Options& o, bool& relative_installer_url) {
    app.add_option("--host", o.host, "Address to listen on")->capture_default_str();
    app.add_option("--port", o.port, "Port to listen on; 0 picks a free one")
        ->capture_default_str();
    app.add_flag("--https", o.https, "Serve TLS with a generated certificate");
    app.add_option("--tls-dir", o.tls_dir, "Where cert.pem and key.pem live (made when missing)");
    app.add_option("--data-dir", o.data_dir, "Where uploads and made videos are kept");
    app.add_option("--workers", o.workers, "Clips processed at the same time")
        ->capture_default_str();
    app.add_flag("-v,--verbose", o.verbose, "Log every request to standard error");

    app.add_flag("--auto-approve", o.auto_approve, "Approve every device code at once");
    app.add_option("--device-interval", o.device_interval, "Poll interval handed out")
        ->capture_default_str();
    app.add_option("--device-expires-in", o.device_expires_in, "Device code lifetime in seconds")
        ->capture_default_str();
    app.add_flag("--slow-down", o.slow_down, "Answer slow_down to polls faster than the interval");
    app.add_option("--login", o.login, "Account login of linked devices")->capture_default_str();

    app.add_option("--max-bytes", o.max_bytes, "Largest upload accepted")->capture_default_str();
    app.add_option("--monthly-limit", o.monthly_limit, "Clips per month")->capture_default_str();
    for (auto [flag, list] : {std::pair{"--layouts", &o.layouts}, std::pair{"--styles", &o.styles},
                              std::pair{"--fonts", &o.fonts}}) {
        app.add_option_function<std::string>(
               flag, [list](const std::string& csv) { *list = split_list(csv); },
               "Comma-separated keys offered")
            ->type_name("KEY,KEY...");
    }
    app.add_option("--default-layout", o.default_layout)->capture_default_str();
    app.add_option("--default-style", o.default_style)->capture_default_str();
    app.add_option("--default-font", o.default_font)->capture_default_str();

    app.add_option("--videos-per-clip", o.videos_per_clip)->capture_default_str();
    app.add_option("--final-status", o.final_status, "How clips end")
        ->check(CLI::IsMember({"done", "failed", "needs_review"}))
        ->capture_default_str();
    app.add_flag("--instant", o.instant, "Finish clips at once without ffmpeg (serves the upload)");
    app.add_flag("--hold", o.hold, "Keep clips queued until released over /admin/config");
    app.add_option("--caption-text", o.caption_text)->capture_default_str();
    app.add_flag("--absolute-urls", o.absolute_urls, "Hand out absolute download and consent URLs");

    app.add_option("--latest-version", o.latest_version)->capture_default_str();
    app.add_option("--latest-notes", o.latest_notes)->capture_default_str();
    app.add_option("--installer", o.installer, "Installer file to publish")
        ->check(CLI::ExistingFile);
    app.add_option("--installer-size", o.installer_size,
                   "Size of the generated installer when no file is given")
        ->capture_default_str();
    app.add_option("--installer-sha256", o.installer_sha256, "Publish this digest instead");
    app.add_option("--installer-url", o.installer_url, "Publish this URL instead");
    app.add_flag("--absolute-installer-url", o.absolute_installer_url);
    app.add_flag("--relative-installer-url", relative_installer_url, "The default");
    app.add_flag("--installer-chunked", o.installer_chunked, "Send the installer without a length");
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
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

    ConnServer srv(tls);
    srv.new_task_queue = [] { return new httplib::ThreadPool(pool_threads); };
    srv.set_read_timeout(30);
    srv.set_write_timeout(30);
    srv.set_keep_alive_timeout(5);
    if (opts.verbose) {
        srv.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            spdlog::info("{} {} -> {}", req.method, req.target, res.status);
        });
    }

    int port = opts.port;
    if (port == 0)
        port = srv.bind_to_any_port(opts.host);
    else if (!srv.bind_to_port(opts.host, port))
        port = -1;
    if (port <= 0)
        throw std::runtime_error("cannot listen on " + opts.host + ":" + std::to_string(opts.port));
    const std::string url = std::string(opts.https ? "https" : "http") + "://" +
                            url_host(opts.host) + ":" + std::to_string(port);

    Service svc{settings, clock, store, traffic, processor, stop, opts.data_dir, url};
    install_traffic_hooks(srv, svc);
    add_device_routes(srv, svc);
    add_account_routes(srv, svc);
    add_clip_routes(srv, svc);
    add_desktop_routes(srv, svc);
    add_preview_routes(srv, svc);
    add_admin_routes(srv, svc);
    add_page_routes(srv, svc);
    processor.start(opts.workers);

    // Signals stay blocked in every thread; this one waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        spdlog::info("stopping on signal {}", sig);
        stop.raise();
        stop_all_processes();
        srv.stop();
    });

    std::cout << "listening on " << url << std::endl;
    const bool clean = srv.listen_after_bind();
    if (!stop.raised())
        kill(getpid(), SIGTERM); // wakes the waiter when the listener ended by itself
    waiter.join();
    processor.stop();
    return clean ? 0 : 1;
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

    CLI::App app{"Kestrune local reference service"};
    Options opts;
    bool relative_installer_url = false;
    add_options(app, opts, relative_installer_url);
    CLI11_PARSE(app, argc, argv);
    if (relative_installer_url)
        opts.absolute_installer_url = false;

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
