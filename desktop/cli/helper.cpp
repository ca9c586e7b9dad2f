#include "helper.hpp"

#include "commands.hpp"
#include "events.hpp"
#include "helper_log.hpp"
#include "kestrune/http.hpp"
#include "kestrune/platform/open_url.hpp"

#include <exception>

namespace kestrune::cli {

Kestrune make_helper_client(const HelperArgs& args, spdlog::logger& log) {
    Kestrune::Options options;
    if (args.save_dir && !args.save_dir->empty()) {
        options.root = std::filesystem::path(*args.save_dir);
    }
    options.source = "obs";
    options.log = [&log](const std::string& line) { log.info(line); };
    return Kestrune(std::move(options));
}

int run(const std::vector<std::string>& args, Kestrune* client, UrlOpener open_url,
        std::optional<std::filesystem::path> ffmpeg) {
    auto parsed = parse_args(args);
    if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
        return exit->code;
    }
    const HelperArgs& helper_args = std::get<HelperArgs>(parsed);
    auto log = setup_log();
    log->info(run_line(args));

    std::optional<Kestrune> own_client;
    if (client == nullptr) {
        own_client.emplace(make_helper_client(helper_args, *log));
        client = &*own_client;
    }
    if (!open_url) {
        open_url = [](const std::string& url) { platform::open_url(url); };
    }
    HelperContext ctx{helper_args, *client, *log, std::move(open_url), std::move(ffmpeg)};
    // The run's requests share one connection to the service.
    const http::Session connection;

    // A command whose value is the empty text matches no handler.
    const bool has_value = helper_args.value.has_value() && !helper_args.value->empty();
    const std::string& command = helper_args.command;
    if (command == "--unlink") {
        return cmd_unlink(ctx);
    }
    if (command == "--selftest") {
        return cmd_selftest(ctx);
    }
    if (command == "--chat-get" || (command == "--chat-set" && has_value)) {
        return cmd_chat(ctx);
    }
    if (command == "--poll-triggers") {
        return cmd_poll_triggers(ctx);
    }
    if (command == "--preview") {
        return cmd_preview(ctx);
    }
    if (command == "--check-update") {
        return cmd_check_update(ctx);
    }
    if (command == "--download-update") {
        return cmd_download_update(ctx);
    }
    if (command == "--install-update") {
        return cmd_install_update(ctx);
    }
    if (command == "--recent") {
        return cmd_recent(ctx);
    }
    if (command == "--status") {
        return cmd_status(ctx);
    }
    if (command == "--link") {
        return cmd_link(ctx);
    }
    if (command == "--process" && has_value) {
        return cmd_process(ctx);
    }
    return 2;
}

int helper_main(const std::vector<std::string>& args) {
    fix_stdout();
    try {
        return run(args);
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
