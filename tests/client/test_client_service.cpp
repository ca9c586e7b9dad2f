// The service client against the real reference service, over HTTP and HTTPS.
#include "environment.hpp"
#include "kestrune/client.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/platform/credential_store.hpp"
#include "kestrune/platform/folders.hpp"
#include "ref_service.hpp"
#include "service_suite.hpp"
#include "temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrune {

// The generic request, for the reference service's redirects and short time-outs.
struct ClientTestAccess {
    static json get(const Kestrune& client, const std::string& path, int timeout = 60) {
        return client._req("GET", path, std::nullopt, {}, true, timeout);
    }
};

namespace {
namespace fs = std::filesystem;
using testing::RefService;
using testing::RefServiceOptions;
using testing::TempDir;
using Header = std::pair<std::string, std::string>;

// The service and a client linked to it through a device file in a temp folder.
class ClientAgainstService : public testing::ServiceSuite {
  protected:
    // A linked client gets a new device from the service on each call, saved over the previous
    // device file. Unlinked, nothing is saved and the store has no device to offer. An empty `api`
    // means the service's own URL.
    Kestrune client(bool linked = true, const std::string& api = {}) const {
        const TokenStore store(dir_ / "device.json");
        if (linked) {
            store.save(json::parse(service_->create_device("ann").dump()));
        }
        Kestrune::Options options;
        options.api = api.empty() ? service_->url() : api;
        options.store = store;
        options.root = dir_ / "videos";
        options.log = [](const std::string&) {};
        return Kestrune(options);
    }
    // A request that never arrived has no entry, and counts as 0.
    static int requests(const std::string& key) {
        return service_->stats()["requests"].value(key, 0);
    }
    // The headers of the last request to `key`, in the order they arrived.
    static std::vector<std::pair<std::string, std::string>> headers_of(const std::string& key) {
        std::vector<std::pair<std::string, std::string>> out;
        const auto stats = service_->stats();
        for (const auto& pair : stats["last_headers"][key]) {
            out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
        return out;
    }
    // Returns the first header with exactly this spelling. The marker lets a test compare for
    // absence with EXPECT_EQ and keeps a missing header apart from an empty one.
    static std::string header(const std::string& key, const std::string& name) {
        for (const auto& [n, v] : headers_of(key)) {
            if (n == name) {
                return v;
            }
        }
        return "<absent>";
    }
    // Always the same path, so a later call overwrites the earlier clip. The content is filler,
    // not a video: these tests depend on its length alone.
    fs::path clip(std::size_t bytes) const {
        const fs::path path = dir_ / "clip.mp4";
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'v');
        return path;
    }

    TempDir dir_;
};

TEST_F(ClientAgainstService, RequestsCarryTheUserAgentAndBearer) {
    const Kestrune c = client();
    const json account = c.me();
    EXPECT_EQ(account["login"], "ann");
    EXPECT_TRUE(account["limits"].contains("max_bytes"));
    EXPECT_EQ(header("GET /api/addon/me", "User-Agent"), "kestrune-addon/0.1.0 (obs)");
    // The expected token comes from the client's own record, since the service makes a new device
    // for each linked client.
    EXPECT_EQ(header("GET /api/addon/me", "Authorization"),
              "Bearer " + c.linked()->at("device_token").get<std::string>());
}

TEST_F(ClientAgainstService, TrailingSlashesOfTheBaseUrlAreDropped) {
    for (const char* suffix : {"/", "//"}) {
        // Clears the counts, so that the 1 expected below belongs to this suffix alone. A slash
        // left in the base would ask for a different path and miss that key.
        service_->admin("DELETE", "/admin/stats");
        const Kestrune c = client(true, service_->url() + suffix);
        EXPECT_EQ(c.api(), service_->url());
        c.me();
        EXPECT_EQ(requests("GET /api/addon/me"), 1) << suffix;
    }
}

TEST_F(ClientAgainstService, UnlinkedAuthenticatedRequestFailsWithoutTraffic) {
    const Kestrune c = client(false);
    try {
        c.me();
        // FAIL returns from the test and throws nothing here, so the handler below does not take
        // it for the expected error.
        FAIL() << "expected ApiError";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.status(), 401);
        // The client makes this error itself, in the form of a refusal from the service, so
        // callers can handle both in one place; `relink` is in the body either way they look at
        // it.
        EXPECT_EQ(error.body(), (json{{"error", "not linked"}, {"relink", true}}));
        EXPECT_STREQ(error.what(), "HTTP 401: not linked");
    }
    EXPECT_THROW(c.upload(clip(10), 60, std::nullopt, {}), ApiError);
    // Covers both calls above: neither the account request nor the upload got as far as the
    // service.
    EXPECT_TRUE(service_->stats()["requests"].empty());
}

// A credential store that keeps its secrets in memory and answers as slowly
// (or as badly) as a busy or broken keyring.
class SlowKeyring : public platform::CredentialStore {
  public:
    // The three settings are plain fields, to be set before a client starts reading. The counter
    // is atomic because a read may run on another thread than the test's.
    std::chrono::milliseconds delay{0};
    bool fails = false;
    bool forgets = false;
    std::atomic<int> gets{0};

    std::optional<std::string> get(const std::string& service,
                                   const std::string& account) override {
        // Counted before the delay and the failure, so a read that throws is counted too.
        ++gets;
        std::this_thread::sleep_for(delay);
        if (fails) {
            throw std::runtime_error("the keyring is gone");
        }
        const auto it = secrets_.find(service + '/' + account);
        // A forgetful keyring answers as if the secret had never been stored: no value, and no
        // error.
        return forgets || it == secrets_.end() ? std::nullopt : std::optional(it->second);
    }
    bool set(const std::string& service, const std::string& account,
             const std::string& secret) override {
        // Ignores the delay and the failure settings: they concern reads, and a device can be
        // saved whatever the case.
        secrets_[service + '/' + account] = secret;
        return true;
    }

  private:
    std::map<std::string, std::string> secrets_;
};

// With the token in the keyring, each request connects while the token is
// read, or takes the read begun ahead; whatever the keyring does, the request
// carries the token or is not sent, and the keyring is asked once per run
// unless it failed.
TEST_F(ClientAgainstService, TokenReadFromTheKeyringWhileTheRequestConnects) {
    struct Case {
        const char* label;
        int delay_ms;
        bool fails;
        bool forgets;
        bool ahead;        // read_token_ahead before the first request
        const char* error; // nullptr: the requests succeed
    };
    // The delays cover a token that is there at once, one that comes while the connection is being
    // made and one that comes after it. A keyring that fails and one that has no token differ in
    // the error: the first passes on the keyring's own text, the second reads as not linked.
    const Case cases[] = {
        {"quick keyring", 0, false, false, false, nullptr},
        {"slow keyring", 300, false, false, false, nullptr},
        {"keyring slower than a connection waits", 2500, false, false, false, nullptr},
        {"failing keyring", 100, true, false, false, "the keyring is gone"},
        {"keyring without the token", 100, false, true, false, "HTTP 401: not linked"},
        {"read ahead", 300, false, false, true, nullptr},
        {"failing read ahead", 100, true, false, true, "the keyring is gone"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        service_->admin("DELETE", "/admin/stats");
        const auto keyring = std::make_shared<SlowKeyring>();
        const TokenStore store(dir_ / "device.json", keyring);
        const json device = json::parse(service_->create_device("ann").dump());
        const std::string token = device.at("device_token").get<std::string>();
        store.save(device);
        bool asks_keyring = false;
        // The device file alone does not give the device: its token is in the keyring, and this
        // call says so without asking for it. The single read counted at the end of a successful
        // case proves that neither this call nor the save made one.
        EXPECT_EQ(store.load_at_hand(asks_keyring), std::nullopt);
        ASSERT_TRUE(asks_keyring);
        // Set only after the save and the check above, so the slowness or failure falls on the
        // client's own reads.
        keyring->delay = std::chrono::milliseconds(k.delay_ms);
        keyring->fails = k.fails;
        keyring->forgets = k.forgets;
        Kestrune::Options options;
        options.api = service_->url();
        // A second store on the same file and keyring, so the client does not start from the
        // object that saved the token.
        options.store = TokenStore(dir_ / "device.json", keyring);
        options.log = [](const std::string&) {};
        const Kestrune c(options);
        if (k.ahead) {
            // Nothing waits for this read: the request follows at once and has to join it while it
            // is still going on.
            c.read_token_ahead();
        }

        if (k.error != nullptr) {
            try {
                c.me();
                ADD_FAILURE() << "no error";
            } catch (const std::exception& error) {
                EXPECT_STREQ(error.what(), k.error);
            }
            EXPECT_THROW(c.upload(clip(10), 60, std::nullopt, {}), std::exception);
            EXPECT_TRUE(service_->stats()["requests"].empty());
            // One read for each of the two calls. With a failing read ahead, that read is the
            // first and me() takes its error rather than asking again; the upload then makes the
            // second, so the count is 2 and not 3.
            EXPECT_EQ(keyring->gets, 2) << "a failed read is not kept for the next request";
            continue;
        }
        EXPECT_EQ(c.me()["login"], "ann");
        EXPECT_EQ(header("GET /api/addon/me", "Authorization"), "Bearer " + token);
        EXPECT_TRUE(c.upload(clip(10), 60, std::nullopt, {}).contains("clip_id"));
        // Ours come first, after the Host line libcurl writes.
        const auto upload_headers = headers_of("POST /api/addon/clips");
        // Index 0 is the Host line and index 1 the first header of ours, so at least two are
        // needed.
        ASSERT_GE(upload_headers.size(), 2u);
        EXPECT_EQ(upload_headers[1], (Header{"Authorization", "Bearer " + token}))
            << "the late header keeps its place";
        // However late the token came, the account request reached the service once; waiting for
        // the keyring did not make the client send it again.
        EXPECT_EQ(service_->stats()["requests"]["GET /api/addon/me"], 1);
        // The upload reuses the token that me() read.
        EXPECT_EQ(keyring->gets, 1);
    }
}

TEST_F(ClientAgainstService, ErrorAndEmptyRepliesDecodeAsDocumented) {
    const Kestrune c = client();
    struct Case {
        const char* label;
        int status;
        const char* body;
        const char* message; // expected ApiError text, or nullptr for an empty-object success
    };
    // The message is the body's `error` text if it has one, otherwise the body as JSON. An error
    // body that cannot be decoded counts as {}, so the status is still reported: the 502 page
    // gives "HTTP 502: {}", not a decoding error.
    const Case cases[] = {
        {"empty error body", 500, "", "HTTP 500: {}"},
        {"error text", 413, R"({"error": "clip too long"})", "HTTP 413: clip too long"},
        {"body without error", 503, R"({"retry": 5})", R"(HTTP 503: {"retry": 5})"},
        {"undecodable error body", 502, "<html>bad gateway</html>", "HTTP 502: {}"},
        {"204 no content", 204, "", nullptr},
        {"empty 200", 200, "", nullptr},
    };
    for (const auto& k : cases) {
        // Leaves this row's fault as the only one in force.
        service_->clear_faults();
        service_->inject_fault({{"path", "/api/addon/me"}, {"status", k.status}, {"body", k.body}});
        if (k.message == nullptr) {
            EXPECT_EQ(c.me(), json::object()) << k.label;
            continue;
        }
        try {
            c.me();
            ADD_FAILURE() << k.label << ": no error";
        } catch (const ApiError& error) {
            EXPECT_EQ(error.status(), k.status) << k.label;
            EXPECT_STREQ(error.what(), k.message) << k.label;
        }
    }
}

TEST_F(ClientAgainstService, SuccessThatIsNotJsonIsADecodingError) {
    const Kestrune c = client();
    service_->inject_fault({{"path", "/api/addon/me"},
                            {"status", 200},
                            {"body", "<html>hello</html>"},
                            {"content_type", "text/html"}});
    // Unlike an error status, where an unreadable body is passed over, a 200 promises a result, so
    // a body that is not JSON must not turn into an empty object.
    EXPECT_THROW(c.me(), DecodeError);
}

TEST_F(ClientAgainstService, UploadStreamsTheFileWithHeadersInOrder) {
    const Kestrune c = client();
    const fs::path file = clip(5000);
    // The preferences are layout, style, font and caption position, in that order. The space in
    // "bold pop" arrives as a plus sign, as in a form.
    const json reply = c.upload(file, 60, 45, {"split", "bold pop", "inter", "bottom"});
    EXPECT_TRUE(reply.contains("clip_id"));
    EXPECT_TRUE(reply.contains("used_this_month"));
    const auto stats = service_->stats();
    EXPECT_EQ(stats["last_query"]["POST /api/addon/clips"],
              "layout=split&style=bold+pop&font=inter&caption_position=bottom&source=obs");
    EXPECT_EQ(stats["upload_bytes"], 5000);

    std::vector<std::string> order;
    for (const auto& [name, value] : headers_of("POST /api/addon/clips")) {
        // libcurl adds these two by itself, so they are left out of the order being checked.
        if (name != "Host" && name != "Accept") {
            order.push_back(name + ": " + value);
        }
    }
    // The order is part of the check, not just the presence. The whole number 60 is sent as
    // "60.0", and the length is the 5000 bytes of the clip.
    const std::vector<std::string> expected = {
        "Authorization: Bearer " + c.linked()->at("device_token").get<std::string>(),
        "Content-Type: video/mp4",
        "Content-Length: 5000",
        "X-Clip-Duration: 60.0",
        "User-Agent: kestrune-addon/0.1.0 (obs)",
        "X-Clip-Keep-Last: 45",
    };
    EXPECT_EQ(order, expected);
}

TEST_F(ClientAgainstService, UploadWithoutPreferencesSendsOnlyTheSource) {
    const Kestrune c = client();
    // No value and 0 mean the same: the header is left out, not sent as 0. The duration is rounded
    // to one decimal, so 60.44 goes out as "60.4".
    for (std::optional<int> keep : {std::optional<int>{}, std::optional<int>{0}}) {
        c.upload(clip(2000), 60.44, keep, {});
        EXPECT_EQ(service_->stats()["last_query"]["POST /api/addon/clips"], "source=obs");
        EXPECT_EQ(header("POST /api/addon/clips", "X-Clip-Keep-Last"), "<absent>");
        EXPECT_EQ(header("POST /api/addon/clips", "X-Clip-Duration"), "60.4");
    }
}

TEST_F(ClientAgainstService, UploadAcceptsOnly201) {
    const Kestrune c = client();
    // The body looks like an accepted upload, clip id included, so only the status can make the
    // client refuse it.
    service_->inject_fault({{"method", "POST"},
                            {"path", "/api/addon/clips"},
                            {"status", 200},
                            {"body", R"({"clip_id": "c1"})"}});
    try {
        c.upload(clip(100), 30, std::nullopt, {});
        FAIL() << "a 200 must not count as accepted";
    } catch (const ApiError& error) {
        // The error carries the status that came, even though it is one that means success
        // elsewhere.
        EXPECT_EQ(error.status(), 200);
    }
}

TEST_F(ClientAgainstService, StalledRepliesTimeOut) {
    const Kestrune c = client();
    // The first fault holds back the whole reply; the second lets 5 bytes through and then stops.
    // The time limit has to end both, so it cannot cover just the wait for the first byte.
    service_->inject_fault({{"path", "/api/addon/me"}, {"delay_ms", 3000}});
    EXPECT_THROW(ClientTestAccess::get(c, "/api/addon/me", 1), TimeoutError);
    service_->clear_faults();
    service_->inject_fault(
        {{"path", "/api/addon/me"}, {"stall_after_bytes", 5}, {"stall_ms", 3000}});
    EXPECT_THROW(ClientTestAccess::get(c, "/api/addon/me", 1), TimeoutError);
}

TEST_F(ClientAgainstService, RefusedConnectionIsATransportError) {
    // Relies on nothing listening at this local port, so that the connection is refused at once
    // rather than timing out.
    const Kestrune c = client(true, "http://127.0.0.1:9");
    try {
        c.me();
        FAIL() << "expected a transport error";
    } catch (const TransportError& error) {
        EXPECT_EQ(kestrune::kind_text(error.kind()), "refused");
    }
}

TEST_F(ClientAgainstService, RedirectToAnotherHostDropsTheBearer) {
    const Kestrune c = client();
    // Same server, another host name: the credential must not follow.
    const std::string elsewhere =
        "http://localhost:" + service_->url().substr(service_->url().rfind(':') + 1) +
        "/api/addon/me";
    EXPECT_THROW(ClientTestAccess::get(c, "/admin/redirect?to=" + elsewhere), ApiError);
    // Shows that the redirect was followed. Without this count, a client that stopped at the
    // redirect could pass as one that dropped the token.
    EXPECT_EQ(requests("GET /api/addon/me"), 1);
    EXPECT_EQ(header("GET /api/addon/me", "Authorization"), "<absent>");
}

TEST_F(ClientAgainstService, PreviewWritesAnImageAndRefusesAnythingElse) {
    // Not linked on purpose: a preview needs no device, and the request carries no Authorization
    // header.
    const Kestrune c = client(false);
    const fs::path destination = dir_ / "preview.png";
    ASSERT_EQ(c.preview("split", "bold", "inter", "top", destination), destination);
    std::ifstream in(destination, std::ios::binary);
    // Eight bytes, the length of the PNG signature compared below.
    std::string magic(8, '\0');
    in.read(magic.data(), 8);
    EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(service_->stats()["last_query"]["GET /api/preview.png"],
              "layout=split&style=bold&font=inter&pos=top");
    EXPECT_EQ(header("GET /api/preview.png", "User-Agent"), "kestrune-addon");
    EXPECT_EQ(header("GET /api/preview.png", "Authorization"), "<absent>");
    const auto size = fs::file_size(destination);

    service_->inject_fault({{"path", "/api/preview.png"},
                            {"status", 200},
                            {"body", "<html>not a picture</html>"},
                            {"content_type", "text/html"}});
    try {
        // Same destination as before, to show what a refused reply does to a file already there.
        // Empty choices are left out of the query altogether, which is why the last query is empty
        // at the end.
        c.preview("", "", "", "", destination);
        FAIL() << "an HTML reply must be refused";
    } catch (const DecodeError& error) {
        EXPECT_STREQ(error.what(), "not an image");
    }
    EXPECT_EQ(fs::file_size(destination), size) << "the old preview stays";
    // The refused reply leaves no partial file beside the preview either.
    EXPECT_FALSE(fs::exists(dir_ / "preview.png.part"));
    EXPECT_EQ(service_->stats()["last_query"]["GET /api/preview.png"], "");
}

// HTTPS: verification is always on; the test CA comes from KESTRUNE_CA_BUNDLE.
class ClientOverHttps : public ::testing::Test {
  protected:
    // The environment belongs to the whole process, so a bundle left set would change which
    // certificates the later tests trust.
    void TearDown() override { testing::set_env("KESTRUNE_CA_BUNDLE", std::nullopt); }
    // Takes the service as an argument because each test starts its own, with its own mix of HTTPS
    // and plain HTTP.
    Kestrune client(const RefService& service) const {
        const TokenStore store(dir_.path() / "device.json");
        store.save(json::parse(service.create_device().dump()));
        Kestrune::Options options;
        options.api = service.url();
        options.store = store;
        options.log = [](const std::string&) {};
        return Kestrune(options);
    }
    TempDir dir_;
};

TEST_F(ClientOverHttps, TrustsOnlyTheGivenAuthority) {
    RefServiceOptions options;
    options.https = true;
    const RefService service(options);
    ASSERT_EQ(service.url().rfind("https://", 0), 0u);
    // Made before any bundle is set. The same client fails first and succeeds once the variable
    // names the right file, so the bundle is looked up when a request is made, not when the client
    // is built.
    const Kestrune c = client(service);

#if defined(_WIN32)
    // Schannel under Wine trusts a self-signed certificate when no bundle is
    // given, so there the refusal is shown with a bundle of another authority.
    const auto untrusted = platform::env("KESTRUNE_TEST_UNTRUSTED_CA");
    ASSERT_TRUE(untrusted) << "KESTRUNE_TEST_UNTRUSTED_CA names a certificate of another authority";
    testing::set_env("KESTRUNE_CA_BUNDLE", *untrusted);
#endif
    try {
        c.me();
        FAIL() << "a certificate of an authority not given must not be trusted";
    } catch (const TransportError& error) {
        EXPECT_EQ(kestrune::kind_text(error.kind()), "tls");
    }
    testing::set_env("KESTRUNE_CA_BUNDLE", service.ca_file());
    EXPECT_TRUE(c.me().contains("login"));
    // Any file will do for the upload; the device file is already there.
    EXPECT_TRUE(c.upload(dir_.path() / "device.json", 1, std::nullopt, {}).contains("clip_id"));
}

TEST_F(ClientOverHttps, NeverFollowsARedirectDownToPlainHttp) {
    // One service on both: the redirect leads to its own plain listener.
    RefServiceOptions options;
    options.https = true;
    options.plain_listener = true;
    const RefService service(options);
    ASSERT_EQ(service.plain_url().rfind("http://", 0), 0u) << service.plain_url();
    testing::set_env("KESTRUNE_CA_BUNDLE", service.ca_file());
    const Kestrune c = client(service);
    // A transport error and not an ApiError: the client itself refuses the step down, before the
    // plain listener can answer. The certificate is trusted here, so the redirect itself is
    // reached.
    EXPECT_THROW(
        ClientTestAccess::get(c, "/admin/redirect?to=" + service.plain_url() + "/api/addon/me"),
        TransportError);
    EXPECT_TRUE(service.stats()["requests"].empty()) << "nothing reached it over plain HTTP";
}

// Inside an http::Session (what a helper run holds) the requests share one
// connection; without one (the tray's threads) each has its own.
struct ReuseCase {
    const char* label;
    bool https;
    bool session;
    // What the service should count for the three requests of the test: 1 when they share a
    // connection, 3 when each opens its own.
    int connections;
};

// GoogleTest finds this by the argument's type and prints the label where it would otherwise dump
// the bytes of the struct.
void PrintTo(const ReuseCase& c, std::ostream* out) {
    *out << c.label;
}

class ConnectionReuse : public ClientOverHttps, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(ConnectionReuse, AccountUploadAndAccountAgain) {
    const ReuseCase& c = GetParam();
    RefServiceOptions options;
    options.https = c.https;
    const RefService service(options);
    if (c.https) {
        testing::set_env("KESTRUNE_CA_BUNDLE", service.ca_file());
    }
    const Kestrune linked = client(service);
    // Optional, so that the rows without a session run the same code. It is never handed to the
    // client: its existence during the requests is enough, and it has to last until the final one.
    std::optional<http::Session> session;
    if (c.session) {
        session.emplace();
    }
    EXPECT_TRUE(linked.me().contains("login"));
    EXPECT_TRUE(
        linked.upload(dir_.path() / "device.json", 1, std::nullopt, {}).contains("clip_id"));
    EXPECT_TRUE(linked.me().contains("login"));
    // Counts the client's requests alone; the device made while setting up is not among them.
    EXPECT_EQ(service.stats()["connections"], c.connections);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionReuse,
                         ::testing::Values(ReuseCase{"http_session", false, true, 1},
                                           ReuseCase{"https_session", true, true, 1},
                                           ReuseCase{"http_no_session", false, false, 3},
                                           ReuseCase{"https_no_session", true, false, 3}),
                         [](const ::testing::TestParamInfo<ReuseCase>& row) {
                             // The label becomes part of the test's name, so it must be unique and
                             // keep to letters, digits and underscores.
                             return std::string(row.param.label);
                         });

} // namespace
} // namespace kestrune
