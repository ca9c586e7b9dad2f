/*
 * Gives a test one reference service, either a child process it starts or a running external one
 * it resets, and sends HTTP requests to it. The constructor picks the way from the environment,
 * and both ways fill the same URL, certificate and data folder fields. authed() and admin() go
 * through request(), which opens a new client for each call; request() hands an HTTP or transport
 * failure back as data, while admin() throws for it. The count of external fixtures is shared by
 * the whole program and is given back by the destructor or by a setup that fails.
 */
#include "ref_service.hpp"

#include "ref_service_process.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <httplib.h>
#include <stdexcept>

namespace kestrune::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// External fixtures alive in this program; the service has one state to give.
std::atomic<int> g_external_fixtures{0};

// An unset variable and an empty one look the same to the callers.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

httplib::Client make_client(const std::string& url, const std::string& ca_file, int timeout_s) {
    httplib::Client cli(url);
    // These limits are in seconds. Connecting has a short one of its own, while reads and writes
    // get the caller's.
    cli.set_connection_timeout(10);
    cli.set_read_timeout(timeout_s);
    cli.set_write_timeout(timeout_s);
    if (!ca_file.empty()) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        // The given certificate is the one to trust, and verification stays on, so a service
        // showing another certificate fails the request.
        cli.set_ca_cert_path(ca_file.c_str());
        cli.enable_server_certificate_verification(true);
#else
        throw std::logic_error("this build's HTTP client has no TLS for " + url);
#endif
    }
    return cli;
}

HttpReply send_request(const std::string& url, const std::string& ca_file,
                       const std::string& method, const std::string& path, const std::string& body,
                       const std::string& content_type, const Headers& headers) {
    httplib::Client cli = make_client(url, ca_file, 60);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = httplib::Headers(headers.begin(), headers.end());
    req.body = body;
    if (!content_type.empty())
        req.set_header("Content-Type", content_type);
    const httplib::Result res = cli.send(req);
    HttpReply reply;
    // No HTTP answer came: the status stays 0 and only the error text is filled.
    if (!res) {
        reply.error = httplib::to_string(res.error());
        return reply;
    }
    reply.status = res->status;
    reply.body = res->body;
    reply.headers = Headers(res->headers.begin(), res->headers.end());
    return reply;
}

std::logic_error not_external(const char* what) {
    return std::logic_error(std::string(what) +
                            " needs a service of the test's own; this one is external "
                            "(KESTRUNE_TEST_SERVICE): skip when RefService::external()");
}

} // namespace

// Parses without exceptions and skips comments in the body. A body that does not parse gives a
// discarded value, which is_discarded() detects.
json HttpReply::json() const {
    return nlohmann::json::parse(body, nullptr, false, true);
}

// Neither "Content-Type" nor "content-type" is less than the other, so the map treats them as one
// name. The cast matters because std::tolower is undefined for negative char values.
bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) <
               std::tolower(static_cast<unsigned char>(y));
    });
}

RefService::RefService(std::vector<std::string> args)
    : RefService(RefServiceOptions{std::move(args), false}) {}

RefService::RefService(RefServiceOptions options) {
    if (external())
        use_external(options);
    else
        start_process(options);
}

RefService::~RefService() {
    // stop() throws for an external service, and an exception leaving a destructor would end the
    // program, so this case only gives back its place.
    if (holds_external_)
        --g_external_fixtures;
    else
        stop();
}

bool RefService::external() {
    return !env("KESTRUNE_TEST_SERVICE").empty();
}

void RefService::start_process(const RefServiceOptions& options) {
    // The folder is made first because the data, the certificate and the log all live in it. temp_
    // is also declared before process_, so it is destroyed after it.
    const TempDir& temp = temp_.emplace("kestrune-refsvc-");
    data_dir_ = temp / "data";
    const fs::path tls_dir = temp / "tls";
    // Port 0 lets the system choose a free port, so fixtures can run side by side. The real
    // address is read back from the process below.
    std::vector<std::string> args{"--port", "0", "--data-dir", data_dir_.string()};
    if (options.https)
        args.insert(args.end(), {"--https", "--tls-dir", tls_dir.string()});
    if (options.https && options.plain_listener)
        args.insert(args.end(), {"--plain-port", "0"});
    args.insert(args.end(), options.args.begin(), options.args.end());
    process_ = std::make_unique<ServiceProcess>(args, temp / "refservice.log");
    // With a process of its own the fixture calls the same URL as the client under test, so for
    // https its own calls use TLS and need the certificate too.
    url_ = call_url_ = process_->url();
    plain_url_ = process_->plain_url();
    if (options.https)
        ca_file_ = call_ca_ = (tls_dir / "cert.pem").string();
}

void RefService::use_external(const RefServiceOptions& options) {
    // Counting first and checking after is one atomic step, so of two fixtures built at the same
    // time only one can see 1. The loser takes its count back before it throws.
    if (++g_external_fixtures > 1) {
        --g_external_fixtures;
        throw std::logic_error("two RefService fixtures at once cannot share the one external "
                               "service (KESTRUNE_TEST_SERVICE): skip when RefService::external()");
    }
    holds_external_ = true;
    try {
        call_url_ = without_trailing_slash(env("KESTRUNE_TEST_SERVICE"));
        url_ = call_url_;
        // The external service serves TLS and plain HTTP over one state.
        plain_url_ = call_url_;
        if (options.https) {
            url_ = without_trailing_slash(env("KESTRUNE_TEST_SERVICE_HTTPS"));
            // rfind() with position 0 tests the start of the text only. An unset variable gives an
            // empty URL and is caught here as well.
            if (url_.rfind("https://", 0) != 0)
                throw std::runtime_error("an https RefService needs KESTRUNE_TEST_SERVICE_HTTPS "
                                         "(https://localhost:PORT) beside KESTRUNE_TEST_SERVICE");
        }
        // admin() sends to call_url_, so that must be set before this line. The reply names the
        // folder and certificate as the service sees them; the environment can override both.
        const json reply = admin("POST", "/admin/reset", {{"args", options.args}});
        const std::string reported_data = reply.value("data_dir", "");
        const std::string reported_ca = reply.value("ca_file", "");
        data_dir_ = env("KESTRUNE_TEST_SERVICE_DATA_DIR").empty()
                        ? fs::path(reported_data)
                        : fs::path(env("KESTRUNE_TEST_SERVICE_DATA_DIR"));
        if (options.https) {
            ca_file_ = env("KESTRUNE_TEST_SERVICE_CA").empty() ? reported_ca
                                                               : env("KESTRUNE_TEST_SERVICE_CA");
            if (ca_file_.empty())
                throw std::runtime_error("the external service at " + call_url_ +
                                         " serves no TLS: start it with --https --plain-port");
        }
    } catch (...) {
        holds_external_ = false;
        --g_external_fixtures;
        throw;
    }
}

// `what` names the calling method for the error text. process_ is empty for an external service,
// so the methods that need a child all end here.
const ServiceProcess& RefService::process(const char* what) const {
    if (!process_)
        throw not_external(what);
    return *process_;
}

pid_t RefService::pid() const {
    return process("pid()").pid();
}

std::string RefService::log() const {
    return process("log()").log();
}

long RefService::peak_rss_kib() const {
    return process("peak_rss_kib()").peak_rss_kib();
}

int RefService::stop() {
    if (holds_external_)
        throw not_external("stop()");
    // Calling again is fine: the process keeps its exit status and returns it.
    return process_ ? process_->stop() : -1;
}

HttpReply RefService::request(const std::string& method, const std::string& path,
                              const std::string& body, const std::string& content_type,
                              const Headers& headers) const {
    return send_request(call_url_, call_ca_, method, path, body, content_type, headers);
}

HttpReply RefService::authed(const std::string& method, const std::string& path,
                             const std::string& token, const std::string& body,
                             const std::string& content_type, Headers headers) const {
    // `headers` is a copy, so the caller's map is unchanged. The map allows repeated names: an
    // Authorization field already in it is kept beside this one.
    headers.emplace("Authorization", "Bearer " + token);
    return request(method, path, body, content_type, headers);
}

json RefService::admin(const std::string& method, const std::string& path, const json& body) const {
    // A null body sends neither content nor type, while an empty object is still sent as "{}".
    const HttpReply r = request(method, path, body.is_null() ? "" : body.dump(),
                                body.is_null() ? "" : "application/json");
    // Status 0, a failure below HTTP, is outside the range and throws too. Only one of the two is
    // filled then: r.error for status 0, r.body for an HTTP answer.
    if (r.status < 200 || r.status > 299)
        throw std::runtime_error("admin " + method + " " + path + " answered " +
                                 std::to_string(r.status) + " " + r.error + r.body);
    return r.json();
}

int RefService::inject_fault(const json& fault) const {
    return admin("POST", "/admin/faults", fault).at("id").get<int>();
}

json RefService::create_device(const std::string& login) const {
    // Starts as an object and not as null, so that a call without a login still sends a JSON body.
    json body = json::object();
    if (!login.empty())
        body["login"] = login;
    return admin("POST", "/admin/devices", body);
}

} // namespace kestrune::testing
