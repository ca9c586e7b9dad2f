// The account reply, bearer checks, the chat command and chat triggers.
#include "helpers.hpp"
#include "test_names.hpp"

#include <gtest/gtest.h>
#include <ostream>

namespace refsvc_test {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Starts the service with a byte limit and a login that differ from the defaults, so finding them
// in the reply shows that they came from the command line.
TEST(Account, MeListsTheBuiltInChoicesAndLimits) {
    RefService svc({"--max-bytes", "123456", "--login", "caster"});
    const json dev = svc.create_device();
    const HttpReply r = svc.authed("GET", "/api/addon/me", dev["device_token"]);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.find("Content-Type")->second, "application/json");
    const json me = r.json();
    EXPECT_EQ(me["login"], "caster");
    // Compared as a whole vector, so order counts as well as content. The first entry of each list
    // is also the expected default further down.
    EXPECT_EQ(me["layouts"].get<Strings>(),
              (Strings{"vtuber-bubble", "vtuber", "facecam", "podcast", "gameplay"}));
    EXPECT_EQ(me["styles"].get<Strings>(), (Strings{"onyx", "neon", "clean", "meme", "none"}));
    EXPECT_EQ(me["fonts"].get<Strings>(), (Strings{"bebas", "montserrat", "inter", "bangers"}));
    EXPECT_EQ(me["layout"], "vtuber-bubble");
    EXPECT_EQ(me["style"], "onyx");
    EXPECT_EQ(me["font"], "bebas");
    EXPECT_EQ(me["limits"]["max_bytes"], 123456);
}

TEST(Account, ChoicesChangeAtRunTime) {
    RefService svc;
    const json dev = svc.create_device();
    // The list of styles shrinks to one entry, and the default moves to that entry in the same
    // call.
    svc.configure({{"layouts", {"split"}}, {"styles", {"neon"}}, {"default_style", "neon"}});
    const json me = svc.authed("GET", "/api/addon/me", dev["device_token"]).json();
    EXPECT_EQ(me["layouts"].get<Strings>(), Strings{"split"});
    EXPECT_EQ(me["styles"].get<Strings>(), Strings{"neon"});
    EXPECT_EQ(me["style"], "neon");
    // A bad value is refused and changes nothing.
    EXPECT_EQ(
        svc.request("POST", "/admin/config", R"({"max_bytes":"many"})", "application/json").status,
        400);
    // "port" is refused although the body is valid JSON: the service must reject a setting that
    // cannot be changed this way rather than ignore it.
    EXPECT_EQ(svc.request("POST", "/admin/config", R"({"port":1})", "application/json").status,
              400);
    // Read back after both refusals; the layouts must still be those of the earlier valid change.
    EXPECT_EQ(svc.admin("GET", "/admin/config")["layouts"].get<Strings>(), Strings{"split"});
}

// One way of failing the bearer check. The row only describes the header; the test body fills in
// the token, which does not exist until a device has been created.
struct AuthCase {
    const char* label;
    const char* header; // Authorization value; null: none; "{token}" is replaced
    bool revoke;
};

// GoogleTest finds this overload through the argument's namespace and prints the label in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const AuthCase& row, std::ostream* os) {
    *os << row.label;
}

class Unauthorized : public ::testing::TestWithParam<AuthCase> {};

// Builds the Authorization value for the row and sends it to each listed endpoint in turn. The
// service is started afresh for each row, so a revocation cannot affect another row.
TEST_P(Unauthorized, EveryAccountEndpointAnswers401) {
    const AuthCase& c = GetParam();
    RefService svc;
    const json dev = svc.create_device();
    // Revoked after creation, so the token was valid once and only the revocation can explain the
    // 401.
    if (c.revoke)
        svc.admin("POST", "/admin/devices/" + dev["device_id"].get<std::string>() + "/revoke");
    Headers headers;
    if (c.header) {
        std::string h = c.header;
        // The placeholder is 7 characters long, which is the length replaced below. "Basic
        // {token}" thus carries a real token under the wrong scheme, while "Bearer kd_nope" has no
        // placeholder and is sent unchanged.
        const auto at = h.find("{token}");
        if (at != std::string::npos)
            h.replace(at, 7, dev["device_token"].get<std::string>());
        headers.emplace("Authorization", h);
    }
    // The clip id is made up, yet the answer must be 401 and not 404: the bearer check has to come
    // before the lookup.
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/addon/me"},
                                                          {"GET", "/api/addon/clips/clp_1_x"},
                                                          {"GET", "/api/addon/chat-command"},
                                                          {"POST", "/api/addon/chat-command"},
                                                          {"GET", "/api/addon/triggers"},
                                                          {"POST", "/api/addon/clips"}}) {
        // The upload endpoint gets a video type, so the refusal cannot be put down to the content
        // type.
        const std::string type = path == "/api/addon/clips" ? "video/mp4" : "application/json";
        const HttpReply r = svc.request(method, path, "{}", type, headers);
        EXPECT_EQ(r.status, 401) << method << " " << path;
        EXPECT_TRUE(r.json()["error"].is_string()) << method << " " << path << ": " << r.body;
    }
    // The refused POST to the clips endpoint must not have been counted as an upload.
    EXPECT_EQ(svc.stats()["upload_total"], 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Unauthorized,
                         ::testing::Values(AuthCase{"no_header", nullptr, false},
                                           AuthCase{"unknown_token", "Bearer kd_nope", false},
                                           AuthCase{"other_scheme", "Basic {token}", false},
                                           AuthCase{"revoked", "Bearer {token}", true}),
                         kestrune::testing::RowLabel{});

// Reads the settings, changes three of them and reads again, to show that a POST merges into the
// stored state instead of replacing it.
TEST(ChatCommand, ReadsDefaultsAndMergesChanges) {
    RefService svc;
    const std::string token = svc.create_device()["device_token"];
    const json first = svc.authed("GET", "/api/addon/chat-command", token).json();
    // Presence is checked for each key separately, so a failure names the missing one.
    for (const char* key : {"command", "enabled", "cooldown_s", "per_stream_cap", "granted",
                            "consent_url", "stream_count"})
        EXPECT_TRUE(first.contains(key)) << key;
    EXPECT_EQ(first["ok"], true);
    EXPECT_EQ(first["consent_url"], "/consent");
    EXPECT_EQ(first["granted"], false);

    const HttpReply set =
        svc.authed("POST", "/api/addon/chat-command", token,
                   R"({"enabled":true,"command":"!shorts","cooldown_s":45})", "application/json");
    ASSERT_EQ(set.status, 200) << set.body;
    const json again = svc.authed("GET", "/api/addon/chat-command", token).json();
    EXPECT_EQ(again["enabled"], true);
    EXPECT_EQ(again["command"], "!shorts");
    EXPECT_EQ(again["cooldown_s"], 45);
    // The POST left this field out, so it must keep its first value, whatever that default is.
    EXPECT_EQ(again["per_stream_cap"], first["per_stream_cap"]);
}

// The parameter is the raw request body, sent as it stands, which allows bodies that are not JSON
// at all.
class ChatCommandRefuses : public ::testing::TestWithParam<const char*> {};

// Takes a snapshot of the settings, sends the bad body and compares the full object afterwards. A
// partly applied change would show up even in a field the row does not mention.
TEST_P(ChatCommandRefuses, BadValuesAndKeepsTheOldState) {
    RefService svc;
    const std::string token = svc.create_device()["device_token"];
    const json before = svc.authed("GET", "/api/addon/chat-command", token).json();
    const HttpReply r =
        svc.authed("POST", "/api/addon/chat-command", token, GetParam(), "application/json");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["ok"], false);
    EXPECT_TRUE(r.json()["error"].is_string());
    EXPECT_EQ(svc.authed("GET", "/api/addon/chat-command", token).json(), before);
}

// The rows cover a wrong type, a negative number, a fraction, an empty command, a command with a
// space, a number given as text, valid JSON that is not an object, and text that is not JSON.
INSTANTIATE_TEST_SUITE_P(Bodies, ChatCommandRefuses,
                         ::testing::Values(R"({"enabled":"yes"})", R"({"cooldown_s":-1})",
                                           R"({"cooldown_s":2.5})", R"({"command":""})",
                                           R"({"command":"two words"})",
                                           R"({"per_stream_cap":"10"})", R"([1,2])", "not json"),
                         [](const auto& row) {
                             // Test names must be unique and made of plain characters, which raw
                             // JSON is not, so the name is built from the text together with the
                             // row's index.
                             return kestrune::testing::text_name(row.param, row.index);
                         });

// Follows the consent step from the link in the settings to the page and its form, then checks the
// result through the settings again.
TEST(ChatCommand, ConsentPageGrantsAndUrlsCanBeAbsolute) {
    RefService svc({"--absolute-urls"});
    const std::string token = svc.create_device()["device_token"];
    const json before = svc.authed("GET", "/api/addon/chat-command", token).json();
    // With the switch on, the link carries the service's base URL; the test above expects the bare
    // path "/consent" without it.
    EXPECT_EQ(before["consent_url"], svc.url() + "/consent");
    const HttpReply page = svc.request("GET", "/consent");
    EXPECT_NE(page.body.find("id=\"grant\""), std::string::npos);
    // An empty form is enough: the POST itself is the consent, and "granted" turns true after it.
    EXPECT_EQ(svc.request("POST", "/consent", "", "application/x-www-form-urlencoded").status, 200);
    EXPECT_EQ(svc.authed("GET", "/api/addon/chat-command", token).json()["granted"], true);
}

// Two accounts are linked before two triggers are posted. Only the first may receive them, in the
// order posted, and only on its first read.
TEST(Triggers, AreHandedOutOncePerAccount) {
    RefService svc;
    const std::string mine = svc.create_device("streamer")["device_token"];
    const std::string other = svc.create_device("someone_else")["device_token"];
    svc.admin("POST", "/admin/triggers", {{"by", "mod_anna"}});
    svc.admin("POST", "/admin/triggers", {{"by", "mod_bob"}});

    const json got = svc.authed("GET", "/api/addon/triggers", mine).json();
    ASSERT_EQ(got["triggers"].size(), 2u);
    EXPECT_EQ(got["triggers"][0]["by"], "mod_anna");
    EXPECT_EQ(got["triggers"][1]["by"], "mod_bob");
    EXPECT_TRUE(got["triggers"][0]["at"].is_string());
    // Reading empties the queue, so the same account gets nothing the second time. A client that
    // loses the reply cannot ask for these triggers again.
    EXPECT_TRUE(svc.authed("GET", "/api/addon/triggers", mine).json()["triggers"].empty());
    EXPECT_TRUE(svc.authed("GET", "/api/addon/triggers", other).json()["triggers"].empty());
    // The count stays at 2 after the queue has been emptied, so it follows the triggers made and
    // not those still waiting.
    EXPECT_EQ(svc.authed("GET", "/api/addon/chat-command", mine).json()["stream_count"], 2);
}

} // namespace
} // namespace refsvc_test
