/*
 * Resets the running service in a fixed order: check the arguments, shut the gate and wait for
 * requests to leave, stop the workers, clear the shared state and the data folder, start the
 * workers again, open the gate. Arguments are checked first so that a refusal changes nothing. A
 * failed drain or a failed replacement opens the gate again before the error reaches the route,
 * which answers 400 for bad arguments and 503 for a reset that could not finish.
 */
#include "reset.hpp"

#include "command_line.hpp"
#include "http_util.hpp"
#include "process.hpp"
#include "processor.hpp"

#include <algorithm>
#include <spdlog/spdlog.h>

namespace refsvc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* reset_path = "/admin/reset";
constexpr std::size_t max_args = 256;
constexpr std::size_t max_arg_bytes = 4096;
// Requests still inside after this have their connections cut: their clients stopped
// sending mid-request and may never close (a killed process whose socket lingers).
constexpr auto cut_after = std::chrono::seconds(2);
// A request still inside after this fails the reset rather than letting it replace state
// under a running handler.
constexpr auto drain_limit = std::chrono::seconds(20);

// Resolves links and relative parts first, so for an existing folder "data" and "./data" count as
// the same.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// Everything in the data folder but the certificate (clients keep trusting it).
void empty_data_folder(const fs::path& dir, const fs::path& keep) {
    std::error_code ec;
    // Entries are listed before any is removed, since deleting while a directory_iterator walks
    // the folder leaves it open what the iterator still shows.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec)
        throw ResetError("cannot list the data folder " + dir.string() + ": " + ec.message());
    for (const fs::path& entry : entries) {
        if (!keep.empty() && same_folder(entry, keep))
            continue;
        fs::remove_all(entry, ec);
        if (ec)
            throw ResetError("cannot remove " + entry.string() + ": " + ec.message());
    }
}

// A body without args gives an empty list, which is parsed like a start without arguments. Text
// that was not valid JSON arrives here as a discarded value and is refused as not being an object.
std::vector<std::string> args_of(const json& body) {
    if (!body.is_object())
        throw OptionError("the body must be a JSON object");
    std::vector<std::string> args;
    if (!body.contains("args"))
        return args;
    const json& list = body["args"];
    if (!list.is_array() || list.size() > max_args)
        throw OptionError("args must be an array of at most " + std::to_string(max_args) +
                          " strings");
    for (const json& a : list) {
        if (!a.is_string() || a.get_ref<const std::string&>().size() > max_arg_bytes)
            throw OptionError("args must be strings of at most " + std::to_string(max_arg_bytes) +
                              " bytes");
        args.push_back(a.get<std::string>());
    }
    return args;
}

} // namespace

ServiceReset::ServiceReset(Service& svc, RequestGate& gate, std::vector<ConnServer*> servers,
                           FixedSetup fixed)
    : svc_(svc), gate_(gate), servers_(std::move(servers)), fixed_(std::move(fixed)) {}

// Flags are refused only when they were given and differ from the running value. The fixed values
// are then written over the parsed ones, so a flag left out cannot bring in its default, and
// validate() sees the settings that will really be in force.
Options ServiceReset::checked_options(const std::vector<std::string>& args) const {
    const ParsedArgs parsed = parse_arguments(args);
    Options next = parsed.options;
    const auto given = [&](const char* flag) {
        return std::find(parsed.given.begin(), parsed.given.end(), flag) != parsed.given.end();
    };
    const auto refuse = [](const char* flag, const std::string& running) {
        throw OptionError(std::string(flag) + " cannot change while the service runs (it is " +
                          running + ")");
    };
    if (given("--host") && next.host != fixed_.host)
        refuse("--host", fixed_.host);
    // 0 asks for any free port, which the running one is.
    if (given("--port") && next.port != 0 && next.port != fixed_.port)
        refuse("--port", std::to_string(fixed_.port));
    if (given("--https") && next.https != fixed_.https)
        refuse("--https", fixed_.https ? "on" : "off");
    if (given("--tls-dir") && !same_folder(next.tls_dir, fixed_.tls_dir))
        refuse("--tls-dir", fixed_.tls_dir.string());
    // 0 is accepted when a plain listener runs, as for --port. With fixed_.plain_port at 8081, 0
    // and 8081 pass and 9000 is refused; at -1 (no listener), 0 is refused too.
    if (given("--plain-port") && next.plain_port != fixed_.plain_port &&
        !(next.plain_port == 0 && fixed_.plain_port > 0))
        refuse("--plain-port", std::to_string(fixed_.plain_port));
    if (given("--data-dir") && !same_folder(next.data_dir, fixed_.data_dir))
        refuse("--data-dir", fixed_.data_dir.string());
    next.host = fixed_.host;
    next.port = fixed_.port;
    next.https = fixed_.https;
    next.tls_dir = fixed_.tls_dir;
    next.plain_port = fixed_.plain_port;
    next.data_dir = fixed_.data_dir;
    validate(next);
    return next;
}

void ServiceReset::drain_requests() {
    gate_.close();
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + drain_limit;
    // Injected delays and stalls would hold their requests; cut them short, again and again
    // for those that begin one after the first cut.
    for (;;) {
        svc_.stop.interrupt();
        // Each round waits up to 100 ms, so cutting connections starts after about 2 s and the
        // reset gives up after about 20 s.
        if (gate_.wait_empty(std::chrono::milliseconds(100)))
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= start + cut_after)
            for (ConnServer* srv : servers_)
                srv->cut_running_requests();
        if (now >= until) {
            // The gate must open before the throw: reset() calls this method outside its try
            // block, so nothing else would open it.
            gate_.open();
            throw ResetError("requests still running after " + std::to_string(drain_limit.count()) +
                             " s; nothing was reset");
        }
    }
}

void ServiceReset::replace_state(const Options& next) {
    {
        // Killed ffmpeg runs make the workers end their jobs at once.
        const ProcessHold hold;
        // The hold ends with this block, before the new workers start, since otherwise their
        // helper programs would be refused.
        svc_.processor.stop();
    }
    svc_.store.clear();
    svc_.traffic.reset();
    svc_.clock.reset();
    svc_.settings.replace(next);
    spdlog::set_level(next.verbose ? spdlog::level::info : spdlog::level::warn);
    std::string failure;
    // A folder that cannot be emptied is reported only after the workers run again, so the service
    // goes on with the new settings even though the reset is answered with an error.
    try {
        empty_data_folder(fixed_.data_dir, fixed_.https ? fixed_.tls_dir : fs::path());
    } catch (const ResetError& e) {
        failure = e.what();
    }
    svc_.processor.start(next.workers);
    if (!failure.empty())
        throw ResetError(failure);
}

Options ServiceReset::reset(const std::vector<std::string>& args) {
    const std::lock_guard serial(mutex_);
    const Options next = checked_options(args);
    drain_requests();
    try {
        replace_state(next);
    } catch (...) {
        gate_.open();
        throw;
    }
    for (ConnServer* srv : servers_)
        srv->end_idle_connections();
    gate_.open();
    spdlog::info("reset with {} argument(s)", args.size());
    return next;
}

bool is_reset_request(const httplib::Request& req) {
    return req.method == "POST" && req.path == reset_path;
}

void add_reset_route(httplib::Server& srv, Service& svc, ServiceReset& reset) {
    srv.Post(reset_path, [&svc, &reset](const httplib::Request& req, httplib::Response& res) {
        const json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
        try {
            const Options now = reset.reset(args_of(body));
            const FixedSetup& fixed = reset.fixed();
            json reply{{"ok", true},
                       {"url", svc.base_url},
                       {"data_dir", fixed.data_dir.string()},
                       {"config", now.to_json()}};
            if (fixed.https)
                reply["ca_file"] = (fixed.tls_dir / "cert.pem").string();
            reply_json(res, 200, reply);
        } catch (const OptionError& e) {
            reply_error(res, 400, e.what());
        } catch (const ResetError& e) {
            reply_error(res, 503, e.what());
        }
    });
}

} // namespace refsvc
