// POST /admin/reset: a running service becomes one freshly started with other arguments,
// also while it is busy; and the fixture's mode that uses such a service from outside.
#include "helpers.hpp"
#include "temp_dir.hpp"
#include "test_media.hpp"
#include "test_names.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <thread>

namespace refsvc_test {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::Audio;
using kestrune::testing::make_clip;
using kestrune::testing::RefServiceOptions;
using kestrune::testing::RowLabel;
using kestrune::testing::TempDir;
using nlohmann::json;

// Returns the reply without checking it, so the refusal cases can look at a 400 with the same
// helper that the others use for a 200.
HttpReply reset(const RefService& svc, const json& body) {
    return svc.request("POST", "/admin/reset", body.dump(), "application/json");
}

// The body is just the letter k repeated, which is no video. That is enough where only the size,
// the count or the final status matters, and the callers that need a real clip use make_clip and
// upload instead.
HttpReply upload_bytes(const RefService& svc, const std::string& token, std::size_t bytes) {
    return svc.authed("POST", "/api/addon/clips", token, std::string(bytes, 'k'), "video/mp4");
}

// Files below a folder, as paths relative to it.
std::vector<std::string> files_below(const fs::path& dir) {
    // Only regular files are listed, so a data folder that holds nothing but empty subfolders
    // compares equal to an empty list.
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code forms end the walk instead of throwing: a missing folder yields an empty
    // list, and a failed step stops with what was found so far.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file())
            out.push_back(fs::relative(it->path(), dir).string());
    // Directory iteration has no defined order, so the list is sorted to make it comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// What a client sees of one option; compared between a fresh and a reset service.
struct FreshCase {
    // An observer has to return the same text for two services with equal arguments, so it leaves
    // out or removes values that are new on each run, such as tokens and device ids.
    const char* label;
    // Used twice: as the command line of the fresh service and as the args list in the reset body.
    std::vector<std::string> args;
    std::function<std::string(const RefService&)> observe;
};

void PrintTo(const FreshCase& c, std::ostream* os) {
    *os << c.label;
}

// With a monthly limit of 1, one of the two uploads gets 201 and the other 403. With --max-bytes
// 10, both 100-byte bodies get 413.
std::string two_upload_statuses(const RefService& svc) {
    const std::string token = svc.create_device()["device_token"];
    return std::to_string(upload_bytes(svc, token, 100).status) + "," +
           std::to_string(upload_bytes(svc, token, 100).status);
}

std::string finished_status(const RefService& svc) {
    const std::string token = svc.create_device()["device_token"];
    // A failed upload is returned as text because ASSERT macros work only in functions returning
    // void. A leftover fault or size limit then shows up as "upload 500" or "upload 413" in the
    // comparison.
    const HttpReply up = upload_bytes(svc, token, 100);
    if (up.status != 201)
        return "upload " + std::to_string(up.status);
    return wait_final(svc, token, up.json()["clip_id"]).value("status", "none");
}

// Starts a device link and polls it once at once, without approving it. Only the status and the
// error are returned, since the device code itself differs between runs; "linked" is this helper's
// own word for a reply without an error.
std::string first_poll(const RefService& svc) {
    const json started =
        svc.request("POST", "/api/device/start", R"({"name":"reset test"})", "application/json")
            .json();
    const HttpReply r = svc.request("POST", "/api/device/poll",
                                    json{{"device_code", started.value("device_code", "")}}.dump(),
                                    "application/json");
    return std::to_string(r.status) + " " + r.json().value("error", "linked");
}

std::string latest_and_size(const RefService& svc) {
    const json latest = svc.request("GET", "/api/desktop/latest").json();
    // Follows the URL the service announced, so the version text and the file behind it are
    // checked together. Without a URL it asks for /none, and the mismatch shows in the size
    // instead of an exception.
    const HttpReply file = svc.request("GET", latest.value("url", "/none"));
    return latest.value("version", "") + " " + std::to_string(file.body.size());
}

std::string account_choices(const RefService& svc) {
    const std::string token = svc.create_device()["device_token"];
    json me = svc.authed("GET", "/api/addon/me", token).json();
    // Erasing a key from a JSON value that is not an object throws, so a reply of another kind is
    // passed on as it is and fails the comparison.
    if (me.is_object())
        me.erase("device_id"); // new with every device
    return me.dump();
}

// Compares three services through the same observer: one started with the arguments, one with
// defaults, and one that was started differently and then reset to the arguments.
class ResetLikeFresh : public ::testing::TestWithParam<FreshCase> {};

TEST_P(ResetLikeFresh, ServesAsAServiceStartedWithTheArguments) {
    const FreshCase& c = GetParam();
    // This service and the next one are temporaries that end with their statement. That matters
    // when the tests use an external service, because only one fixture may exist at a time and svc
    // below needs the slot.
    const std::string expected = c.observe(RefService(c.args));
    ASSERT_NE(expected, c.observe(RefService())) << "the case must depend on its arguments";

    // Started otherwise, used, faulted and reconfigured before the reset.
    const RefService svc({"--monthly-limit", "7", "--latest-version", "0.9.0", "--final-status",
                          "failed", "--layouts", "podcast"});
    // Leaves devices and uploads behind, and has to run before the fault, as its own calls go to
    // /api/ paths. A limit of 7 that survived the reset would show in the monthly_limit case: even
    // with these two uploads counted, two more make 4, and the expected 403 would not come.
    c.observe(svc);
    svc.inject_fault({{"path", "/api/"}, {"status", 500}, {"times", -1}});
    // The limit of 50 is below the 100 bytes the observers upload, so a surviving configuration
    // would turn an expected 201 into a 413.
    svc.configure({{"caption_text", "stale"}, {"max_bytes", 50}});
    const HttpReply r = reset(svc, {{"args", c.args}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(c.observe(svc), expected);
}

// A new option gets a row here with an observer whose text changes with it; a row that gives the
// same text as the defaults fails the ASSERT_NE in the test. The upload rows use --instant, so no
// row waits for ffmpeg.
INSTANTIATE_TEST_SUITE_P(
    Options, ResetLikeFresh,
    ::testing::Values(
        FreshCase{"monthly_limit", {"--monthly-limit", "1", "--instant"}, two_upload_statuses},
        FreshCase{"max_bytes", {"--max-bytes", "10", "--instant"}, two_upload_statuses},
        FreshCase{"final_status", {"--instant", "--final-status", "needs_review"}, finished_status},
        FreshCase{"auto_approve", {"--auto-approve"}, first_poll},
        FreshCase{"latest_version",
                  {"--latest-version", "2.0.1", "--installer-size", "1234"},
                  latest_and_size},
        FreshCase{
            "account_lists",
            {"--layouts", "gameplay,facecam", "--default-layout", "facecam", "--login", "other"},
            account_choices}),
    RowLabel{});

// Puts one of each kind of state into the service (device, clip with files, pending code, fault,
// counters), resets it with no arguments, and then looks for each of them.
TEST(Reset, ForgetsEverythingOfTheOldState) {
    TempDir tmp;
    make_clip(tmp / "in.mp4", 1.0);
    const RefService svc({"--instant"});
    const std::string token = svc.create_device()["device_token"];
    ASSERT_EQ(upload(svc, token, tmp / "in.mp4").status, 201);
    svc.request("POST", "/api/device/start", "{}", "application/json");
    // No call in this test goes to /nowhere, so the fault stays listed without disturbing the
    // other steps.
    svc.inject_fault({{"path", "/nowhere"}, {"status", 500}});
    // Without files here, the check for an empty folder after the reset would prove nothing.
    ASSERT_FALSE(files_below(svc.data_dir()).empty());

    // json::array() is spelled out because empty braces would not give a JSON array. An empty list
    // means the defaults, as when starting without options.
    const HttpReply r = reset(svc, {{"args", json::array()}});
    ASSERT_EQ(r.status, 200) << r.body;
    // canonical resolves links, so two spellings of the same folder compare equal. It throws if
    // the folder is gone, so this also shows that the reset empties the folder but keeps it.
    EXPECT_EQ(fs::canonical(r.json()["data_dir"].get<std::string>()),
              fs::canonical(svc.data_dir()));

    EXPECT_TRUE(svc.admin("GET", "/admin/devices")["devices"].empty());
    EXPECT_TRUE(svc.admin("GET", "/admin/codes")["codes"].empty());
    EXPECT_TRUE(svc.admin("GET", "/admin/clips")["clips"].empty());
    EXPECT_TRUE(svc.admin("GET", "/admin/faults")["faults"].empty());
    // The admin calls just made do not count as requests. This has to stay above the /api/addon/me
    // call, because API calls are counted under their method and path.
    EXPECT_TRUE(svc.stats()["requests"].empty());
    EXPECT_EQ(svc.stats()["upload_total"], 0);
    EXPECT_EQ(files_below(svc.data_dir()), std::vector<std::string>{});
    EXPECT_EQ(svc.authed("GET", "/api/addon/me", token).status, 401);
    // The service was started with --instant, and the empty argument list does not carry that
    // over.
    EXPECT_FALSE(svc.admin("GET", "/admin/config")["instant"].get<bool>());
    // Fault ids start again as in a fresh service.
    EXPECT_EQ(svc.inject_fault({{"path", "/nowhere"}, {"status", 500}}), 1);
}

TEST(Reset, KeepsTheCertificateClientsTrust) {
    // The second member of the options asks for a service over TLS.
    const RefService svc(RefServiceOptions{{}, true});
    const std::string before = read_text(svc.ca_file());
    // Guards the comparisons below, which would also hold between two empty files.
    ASSERT_FALSE(before.empty());
    const HttpReply r = reset(svc, {{"args", {"--login", "tls"}}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Both paths are read: the one the reset reports and the one the fixture has held since the
    // start. A client that loaded the file before the reset has to be able to go on with it.
    EXPECT_EQ(read_text(r.json()["ca_file"].get<std::string>()), before);
    EXPECT_EQ(read_text(svc.ca_file()), before);
    // The fixture's own calls go over TLS with that file.
    EXPECT_EQ(svc.create_device()["login"], "tls");
}

// Arguments the reset refuses; the service then stays as it was.
struct RefusedCase {
    const char* label;
    // A function rather than a fixed body, because some cases are built from the port or data
    // folder of the service, known only once it runs.
    std::function<json(const RefService&)> body;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.label;
}

// Each case sends a body that must be refused as a whole, so the device, the fault and the login
// set up beforehand are looked up again afterwards.
class ResetRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ResetRefuses, WithA400AndChangesNothing) {
    TempDir other;
    const RefService svc({"--login", "kept"});
    // One device and one fault make the state differ from a fresh service, which has none of
    // either; a reset that cleared first and checked later would be caught by the counts.
    svc.create_device();
    svc.inject_fault({{"path", "/nowhere"}, {"status", 500}});
    const HttpReply r = reset(svc, GetParam().body(svc));
    EXPECT_EQ(r.status, 400) << r.body;
    // A reply without an error member gives the empty default here and so fails as well.
    EXPECT_FALSE(r.json().value("error", "").empty()) << r.body;
    EXPECT_EQ(svc.admin("GET", "/admin/devices")["devices"].size(), 1u);
    EXPECT_EQ(svc.admin("GET", "/admin/faults")["faults"].size(), 1u);
    EXPECT_EQ(svc.admin("GET", "/admin/config")["login"], "kept");
}

// Takes the text after the last colon, which skips the one after the scheme: a URL ending in :8080
// gives 8080. It relies on a URL with an explicit port and no trailing slash.
std::string port_of(const RefService& svc) {
    return svc.url().substr(svc.url().rfind(':') + 1);
}

// Any port but the running one will do. It is 1, or 2 if the service happens to run on 1.
std::string other_port(const RefService& svc) {
    return std::to_string(std::stoi(port_of(svc)) == 1 ? 2 : 1);
}

// Three kinds of refusal: arguments that are wrong in themselves, options that cannot change while
// the service runs (port, TLS, data folder), and bodies whose args are not a list of texts.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ResetRefuses,
    ::testing::Values(
        RefusedCase{"unknown_option",
                    [](const RefService&) {
                        return json{{"args", {"--nope"}}};
                    }},
        RefusedCase{"bad_value",
                    [](const RefService&) {
                        return json{{"args", {"--final-status", "maybe"}}};
                    }},
        RefusedCase{"out_of_range",
                    [](const RefService&) {
                        return json{{"args", {"--workers", "0"}}};
                    }},
        RefusedCase{"other_port",
                    [](const RefService& s) {
                        return json{{"args", {"--port", other_port(s)}}};
                    }},
        RefusedCase{"tls_on_plain",
                    [](const RefService&) {
                        return json{{"args", {"--https"}}};
                    }},
        RefusedCase{
            "other_data_dir",
            [](const RefService& s) {
                return json{{"args", {"--data-dir", (s.data_dir() / "elsewhere").string()}}};
            }},
        RefusedCase{"args_not_a_list",
                    [](const RefService&) {
                        // The option is valid, but it stands as a bare string where a list is
                        // required.
                        return json{{"args", "--instant"}};
                    }},
        RefusedCase{"arg_not_text",
                    [](const RefService&) {
                        // The number 3 is refused although the text "3" for the same option is
                        // accepted in the test below.
                        return json{{"args", {"--monthly-limit", 3}}};
                    }},
        RefusedCase{"help",
                    [](const RefService&) {
                        return json{{"args", {"--help"}}};
                    }}),
    RowLabel{});

TEST(Reset, AcceptsTheFixedOptionsWithTheirRunningValues) {
    const RefService svc;
    // The counterpart of the other_port and other_data_dir cases: naming a fixed option is allowed
    // as long as its value is the one in use. A launcher can thus send its full argument list
    // unchanged.
    const HttpReply r = reset(svc, {{"args",
                                     {"--port", port_of(svc), "--host", "127.0.0.1", "--data-dir",
                                      svc.data_dir().string(), "--monthly-limit", "3"}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(svc.admin("GET", "/admin/config")["monthly_limit"], 3);
}

// A clip being made by ffmpeg and one queued behind it, when the reset comes: neither may
// show up in the new state, and the workers serve the new state afterwards.
TEST(Reset, DuringProcessingLeavesNoOldClipBehind) {
    TempDir tmp;
    // Six seconds of video, made into three videos, give the worker enough to do that the reset
    // arrives in the middle of it.
    make_clip(tmp / "long.mp4", 6.0, Audio::tone, "640x360");
    make_clip(tmp / "short.mp4", 1.0);
    // A single worker, so the second upload has to wait in the queue while the first is being
    // made.
    RefService svc({"--workers", "1", "--videos-per-clip", "3"});
    const std::string old_token = svc.create_device()["device_token"];
    std::vector<std::string> old_ids;
    for (int i = 0; i < 2; ++i) {
        const HttpReply up = upload(svc, old_token, tmp / "long.mp4");
        ASSERT_EQ(up.status, 201) << up.body;
        old_ids.push_back(up.json()["clip_id"]);
    }
    // Waits at most 200 times 20 ms, 4 seconds of sleep in all, for the first clip to leave the
    // queue. The assertion after it also fails if the clip is already finished, as the reset would
    // then interrupt nothing.
    for (int i = 0; i < 200 && svc.authed("GET", "/api/addon/clips/" + old_ids[0], old_token)
                                       .json()
                                       .value("status", "") == "queued";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(svc.admin("GET", "/admin/clips/" + old_ids[0])["status"], "processing");

    const HttpReply r = reset(svc, {{"args", {"--workers", "2"}}});
    ASSERT_EQ(r.status, 200) << r.body;

    const std::string token = svc.create_device()["device_token"];
    const HttpReply up = upload(svc, token, tmp / "short.mp4");
    ASSERT_EQ(up.status, 201) << up.body;
    const std::string id = up.json()["clip_id"];
    // Finishing a new clip shows that the workers still take jobs after one was interrupted.
    EXPECT_EQ(wait_final(svc, token, id)["status"], "done");

    // Looked up only after the new clip is done, which gives an old job time to write its result
    // into the new state if it still could.
    const json clips = svc.admin("GET", "/admin/clips")["clips"];
    ASSERT_EQ(clips.size(), 1u) << clips.dump();
    EXPECT_EQ(clips[0]["clip_id"], id);
    const std::vector<std::string> files = files_below(svc.data_dir());
    // Makes sure the list holds the new video, so the loop below is not passing over an empty
    // list.
    EXPECT_EQ(std::count(files.begin(), files.end(), "made/" + id + "/1.mp4"), 1);
    for (const std::string& file : files)
        EXPECT_NE(file.find(id), std::string::npos) << file << " is of the old state";
    // A job interrupted by the reset must not keep the service from ending normally later.
    EXPECT_EQ(svc.stop(), 0) << svc.log();
}

// A request held by an injected delay longer than the reset waits for requests: the reset
// cuts the delay short instead of failing.
TEST(Reset, CutsInjectedDelaysShort) {
    const RefService svc;
    const std::string token = svc.create_device()["device_token"];
    // 120000 ms are two minutes, so the test would visibly hang if the delay ran its full length.
    svc.inject_fault({{"path", "/api/addon/me"}, {"delay_ms", 120000}});
    // std::launch::async is needed: a deferred call would start only at held.get(), after the
    // reset. The lambda refers to svc and token, which are declared earlier and so outlive the
    // future, whose destructor waits for the call.
    auto held =
        std::async(std::launch::async, [&] { return svc.authed("GET", "/api/addon/me", token); });
    // Waits up to about 5 seconds until the fault has fired, because a reset sent earlier would
    // meet no held request.
    for (int i = 0; i < 500 && svc.admin("GET", "/admin/faults")["fired"] == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const HttpReply r = reset(svc, {{"args", json::array()}});
    EXPECT_EQ(r.status, 200) << r.body;
    // It ran to its end before the reset went on, so it still saw its device.
    EXPECT_EQ(held.get().status, 200);
    EXPECT_EQ(svc.authed("GET", "/api/addon/me", token).status, 401);
}

// A client that stopped mid-upload and never closes its end (a killed process whose system
// still holds the socket) would hold its request for the whole read limit: the reset cuts
// its connection and goes on.
TEST(Reset, CutsAClientThatStoppedSendingMidUpload) {
    const RefService svc;
    const std::string token = svc.create_device()["device_token"];
    RawHttp stalled(svc.url());
    // Announces 100000 bytes and sends 1000, so the service goes on waiting for the other 99000.
    ASSERT_TRUE(stalled.send(
        "POST /api/addon/clips HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: video/mp4\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'k')));
    // The request is counted before its body is complete, so the counter tells when the service
    // has begun with it.
    for (int i = 0; i < 500 && !svc.stats()["requests"].contains("POST /api/addon/clips"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const HttpReply r = reset(svc, {{"args", json::array()}});
    EXPECT_EQ(r.status, 200) << r.body;
    // The socket is still open on this side, so the end seen here comes from the service.
    EXPECT_TRUE(stalled.closed_by_peer(3000));
    EXPECT_EQ(svc.authed("GET", "/api/addon/me", token).status, 401) << "the state was reset";
}

// As after a restart, a client cannot go on over a connection it opened before.
TEST(Reset, EndsIdleKeepAliveConnections) {
    const RefService svc;
    RawHttp before(svc.url());
    // HTTP/1.1 keeps a connection open unless a Connection header says otherwise, so the request
    // carries none.
    const std::string get = "GET /admin/health HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(before.send(get));
    // The answer shows that the connection was served once and is idle when the reset comes.
    ASSERT_NE(before.read_head(5000).find(" 200 "), std::string::npos);

    ASSERT_EQ(reset(svc, {{"args", json::array()}}).status, 200);
    // Sooner than the 5 s after which idle connections end anyway.
    EXPECT_TRUE(before.closed_by_peer(3000));
    // A connection opened after the reset stays usable.
    RawHttp after(svc.url());
    ASSERT_TRUE(after.send(get));
    ASSERT_NE(after.read_head(5000).find(" 200 "), std::string::npos);
    // The second request on the same connection is the actual check; the first would succeed on a
    // connection that closes after one answer too.
    ASSERT_TRUE(after.send(get));
    EXPECT_NE(after.read_head(5000).find(" 200 "), std::string::npos);
}

// The fixture against a service it did not start, as the Windows test programs use it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was not set is removed again rather than left empty, since the two are
    // different states.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    // A copy would restore the variable a second time, at the end of its own scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept, so the name has to outlive the object; the callers pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ExternalFixture, ResetsTheServiceAndLeavesItRunning) {
    // Made before the variable is set, because the variable has to name its address.
    const RefService outer;
    const std::string old_token = outer.create_device()["device_token"];
    {
        const ScopedEnv env("KESTRUNE_TEST_SERVICE", outer.url());
        ASSERT_TRUE(RefService::external());
        // With the variable set, the constructor starts no process but resets the named service to
        // these arguments. The next checks see the effect through both fixtures.
        const RefService inner({"--monthly-limit", "2"});
        EXPECT_EQ(inner.url(), outer.url());
        EXPECT_EQ(fs::canonical(inner.data_dir()), fs::canonical(outer.data_dir()));
        EXPECT_EQ(outer.admin("GET", "/admin/config")["monthly_limit"], 2);
        EXPECT_EQ(inner.authed("GET", "/api/addon/me", old_token).status, 401);
        EXPECT_EQ(inner.create_device()["login"], "streamer");

        // These calls need a process that the fixture started itself, so they throw instead of
        // returning made-up values.
        EXPECT_THROW(inner.pid(), std::logic_error);
        EXPECT_THROW(inner.log(), std::logic_error);
        EXPECT_THROW(inner.peak_rss_kib(), std::logic_error);
        // A second fixture would wipe what the first arranged.
        EXPECT_THROW(RefService({"--instant"}), std::logic_error);
        // The one device is the one inner created, so the refused second fixture threw before it
        // reset anything.
        EXPECT_EQ(outer.admin("GET", "/admin/devices")["devices"].size(), 1u);
    }
    // The destructor of inner ran at the end of the block and must not have stopped the service.
    EXPECT_EQ(outer.admin("GET", "/admin/health")["ok"], true);
    {
        // The added slash checks that the fixture drops it, as url() has to equal the address
        // without one.
        const ScopedEnv env("KESTRUNE_TEST_SERVICE", outer.url() + "/");
        const RefService again; // the first one's slot is free again
        EXPECT_EQ(again.url(), outer.url());
        // The device that inner left behind is gone, so each new fixture resets the service again.
        EXPECT_TRUE(outer.admin("GET", "/admin/devices")["devices"].empty());
    }
    EXPECT_FALSE(RefService::external());
}

TEST(ExternalFixture, RefusesWhatTheServiceCannotDo) {
    const RefService outer;
    const ScopedEnv env("KESTRUNE_TEST_SERVICE", outer.url());
    // Arguments the service refuses fail the fixture with the service's reason.
    try {
        const RefService bad({"--final-status", "maybe"});
        ADD_FAILURE() << "a refused reset must not give a fixture";
    } catch (const std::runtime_error& e) {
        // The service's own text names the option, which is what tells a developer why the fixture
        // failed. Only runtime_error is caught, so the logic_error of an occupied slot would fail
        // the test.
        EXPECT_NE(std::string(e.what()).find("final-status"), std::string::npos) << e.what();
    }
    // TLS needs the service's TLS address.
    EXPECT_THROW(RefService(RefServiceOptions{{}, true}), std::runtime_error);
    // Neither failure holds the one fixture slot.
    EXPECT_NO_THROW(RefService());
}

} // namespace
} // namespace refsvc_test
