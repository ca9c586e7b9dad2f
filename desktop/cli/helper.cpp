#include "helper.hpp"

#include "commands.hpp"
#include "events.hpp"
#include "helper_log.hpp"
#include "kestrune/http.hpp"
#include "kestrune/platform/credential_store.hpp"
#include "kestrune/platform/open_url.hpp"
#include "kestrune/platform/text_encoding.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>

namespace kestrune::cli {

namespace {

// Lets another thread go on once this one has made its threads; open at the
// latest when it goes out of scope, so nothing waits for it for ever.
class Gate {
  public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { open(); }

    std::future<void> waiter() { return opened_.get_future(); }
    void open() {
        if (!open_) {
            open_ = true;
            opened_.set_value();
        }
    }

  private:
    std::promise<void> opened_;
    bool open_ = false;
};

} // namespace

Kestrune make_helper_client(const HelperArgs& args, spdlog::logger& log) {
    Kestrune::Options options;
    if (args.save_dir && !args.save_dir->empty()) {
        // In the platform's own form, so the paths in events never mix separators.
        options.root = platform::utf8_path(*args.save_dir).make_preferred();
    }
    options.source = "obs";
    options.log = [&log](const std::string& line) { log.info(line); };
    return Kestrune(std::move(options));
}

void end_process(int code) {
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

int run(const std::vector<std::string>& args, Kestrune* client, UrlOpener open_url,
        std::optional<std::filesystem::path> ffmpeg, WhenDone when_done) {
    auto parsed = parse_args(args);
    if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
        return exit->code;
    }
    const HelperArgs& helper_args = std::get<HelperArgs>(parsed);
    // A command whose value is the empty text matches no handler.
    const Command* command = find_command(helper_args.command);
    const bool has_value = helper_args.value.has_value() && !helper_args.value->empty();
    const bool runs = command != nullptr && (!command->takes_value() || has_value);
    // A request needs libcurl (two dozen libraries to load), and reading the
    // token first may take D-Bus round trips to the keyring through libsecret
    // (GLib and GIO under it): another thread loads libsecret and connects to
    // the session bus, then loads libcurl, while this one sets up and starts
    // the token read. Making a thread waits for a library being loaded, and
    // connecting starts GLib's threads: so the keyring's part comes first,
    // and libcurl (on either thread) waits until it is done and the token
    // read has its thread. The round trips then overlap libcurl's loading.
    Gate keyring_ready; // outlives `loading`, whose thread opens it
    std::future<void> keyring_prepared = keyring_ready.waiter();
    std::future<void> loading;
    Gate threads_made; // after `loading`: opens before that is waited for, however this ends
    if (runs && command->reaches_service) {
        loading = std::async(
            std::launch::async | std::launch::deferred,
            [token = command->reads_token, made = threads_made.waiter(), &keyring_ready] {
                const bool keyring = token && platform::prepare_credential_store();
                keyring_ready.open();
                if (keyring) {
                    made.wait();
                }
                http::preload();
            });
    }

    auto log = setup_log();
    log->info(run_line(args));
    if (!runs) {
        return 2;
    }
    std::optional<Kestrune> own_client;
    if (client == nullptr) {
        own_client.emplace(make_helper_client(helper_args, *log));
        client = &*own_client;
    }
    if (command->reads_token) {
        client->read_token_ahead();
    }
    threads_made.open();
    // Not when no thread could be made for it: it runs only when waited for.
    if (loading.valid() &&
        loading.wait_for(std::chrono::seconds(0)) != std::future_status::deferred) {
        keyring_prepared.wait();
    }
    if (!open_url) {
        open_url = [](const std::string& url) { platform::open_url(url); };
    }
    HelperContext ctx{helper_args, *client, *log, std::move(open_url), std::move(ffmpeg)};
    // The run's requests share one connection to the service.
    const http::Session connection;

    const int code = command->handler(ctx);
    if (when_done == WhenDone::end_process) {
        // The command has let go of its jobs and written its events; what is
        // left (closing the connection politely, freeing the TLS context and
        // its certificates, OpenSSL's exit handler freeing every table it
        // built) only delays the end the OBS module waits for on every run.
        end_process(code);
    }
    return code;
}

int helper_main(const std::vector<std::string>& args) {
    fix_stdout();
    try {
        return run(args, nullptr, {}, std::nullopt, WhenDone::end_process);
    } catch (const std::exception& failure) {
        try {
            setup_log()->error("helper crashed: {}", failure.what());
        } catch (...) {
        }
        emit(json{{"event", "error"}, {"error", std::string("helper error: ") + failure.what()}});
    } catch (...) {
        try {
            setup_log()->error("helper crashed: unknown failure");
        } catch (...) {
        }
        emit(json{{"event", "error"}, {"error", "helper error: unknown failure"}});
    }
    return 1;
}

} // namespace kestrune::cli
