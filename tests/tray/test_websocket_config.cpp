#include "kestrune/json_text.hpp"
#include "obsconfig/obs_paths.hpp"
#include "obsconfig/password.hpp"
#include "obsconfig/websocket_config.hpp"
#include "temp_dir.hpp"
#include "test_names.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <sstream>

namespace kestrune::obsconfig {
namespace {

namespace fs = std::filesystem;

// Relative to the OBS folder, so it serves both as a name for put() and get() and as the expected
// source of a state.
const char* const config_json = "plugin_config/obs-websocket/config.json";

class ObsFolder : public ::testing::Test {
  protected:
    kestrune::testing::TempDir dir;

    // Creates the parent folders, so names with slashes work, and replaces a file that is already
    // there.
    void put(const std::string& name, const std::string& text) const {
        const fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // A missing file reads as an empty string; existence has to be checked separately.
    std::string get(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

struct StateCase {
    const char* label;
    std::map<std::string, std::string> files;
    std::optional<WebsocketState> expected; // `source` holds the file's name
};

// ObsFolder already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ReadState : public ObsFolder, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ReadState, FromTheFirstFileThatConfiguresTheServer) {
    // All files are in place before the read, so the sorted order of the map has no influence on
    // which one wins.
    for (const auto& [name, text] : GetParam().files) {
        put(name, text);
    }
    const auto state = read_state(dir.path());
    const auto& expected = GetParam().expected;
    // ASSERT ends the test on a mismatch, so `state` is not dereferenced below while it is empty.
    ASSERT_EQ(state.has_value(), expected.has_value());
    if (expected) {
        EXPECT_EQ(state->enabled, expected->enabled);
        EXPECT_EQ(state->port, expected->port);
        EXPECT_EQ(state->auth, expected->auth);
        EXPECT_EQ(state->password, expected->password);
        EXPECT_EQ(state->source, dir / expected->source);
    }
}

WebsocketState state(bool enabled, int port, bool auth, std::string password, const char* source) {
    return {enabled, port, auth, std::move(password), source};
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadState,
    ::testing::Values(
        StateCase{"nothing", {}, std::nullopt},
        StateCase{"ini_without_section", {{"global.ini", "[General]\nA=1\n"}}, std::nullopt},
        StateCase{"empty_sections",
                  {{"global.ini", "[OBSWebSocket]\n"},
                   {"user.ini", "[OBSWebSocket]\n\n[X]\nServerPort=1\n"}},
                  std::nullopt},
        StateCase{"json_wins",
                  {{config_json, R"({"server_enabled": true, "server_port": 4460,
                                     "auth_required": false, "server_password": "j"})"},
                   {"user.ini", "[OBSWebSocket]\nServerEnabled=false\n"}},
                  state(true, 4460, false, "j", config_json)},
        StateCase{"json_defaults_and_bom",
                  {{config_json, "\xEF\xBB\xBF{\"server_port\": null, \"server_password\": null}"}},
                  state(false, 4455, true, "", config_json)},
        StateCase{"json_port_zero",
                  {{config_json, R"({"server_port": 0})"}},
                  state(false, 4455, true, "", config_json)},
        StateCase{"broken_json_falls_back",
                  {{config_json, "{oops"},
                   {"global.ini", "[OBSWebSocket]\nServerEnabled=TRUE\nServerPassword=g\n"}},
                  state(true, 4455, true, "g", "global.ini")},
        StateCase{"user_ini_before_global",
                  {{"user.ini", "[OBSWebSocket]\r\nServerEnabled= 1 \r\nServerPort=4470\r\n"
                                "AuthRequired=false\r\n"},
                   {"global.ini", "[OBSWebSocket]\nServerEnabled=true\n"}},
                  state(true, 4470, false, "", "user.ini")},
        StateCase{"user_ini_without_section_is_skipped",
                  {{"user.ini", "[General]\n"},
                   {"global.ini", "[OBSWebSocket]\nServerEnabled=yes\nServerPort=\n"}},
                  state(false, 4455, true, "", "global.ini")},
        // OBS 29.0.2 (LastVersion 29 << 24 | 0 << 16 | 2) reads global.ini
        // only: a config.json beside it is stale, whatever it says.
        StateCase{"obs_29_0_ignores_a_stale_json",
                  {{config_json, R"({"server_enabled": true, "server_password": "old"})"},
                   {"global.ini", "[General]\nLastVersion=486539266\n\n[OBSWebSocket]\n"
                                  "ServerEnabled=true\nServerPassword=new\n"}},
                  state(true, 4455, true, "new", "global.ini")},
        StateCase{"obs_29_0_without_a_section_is_unconfigured",
                  {{config_json, R"({"server_enabled": true, "server_password": "old"})"},
                   {"global.ini", "[General]\nLastVersion=486539266\n"}},
                  std::nullopt},
        // OBS 29.1.0 reads config.json.
        StateCase{"obs_29_1_reads_the_json",
                  {{config_json, R"({"server_enabled": true, "server_password": "j"})"},
                   {"global.ini", "[General]\nLastVersion=486604800\n\n[OBSWebSocket]\n"
                                  "ServerEnabled=true\nServerPassword=old\n"}},
                  state(true, 4455, true, "j", config_json)},
        // OBS 31.0.0 notes its version in user.ini.
        StateCase{"obs_31_version_in_user_ini",
                  {{config_json, R"({"server_enabled": true, "server_password": "j"})"},
                   {"user.ini", "[General]\nLastVersion=520093696\n"},
                   {"global.ini", "[General]\nLastVersion=486539266\n\n[OBSWebSocket]\n"
                                  "ServerEnabled=true\nServerPassword=old\n"}},
                  state(true, 4455, true, "j", config_json)},
        StateCase{"unreadable_version_keeps_the_usual_order",
                  {{config_json, R"({"server_enabled": true, "server_password": "j"})"},
                   {"global.ini", "[General]\nLastVersion=29.0.2\n\n[OBSWebSocket]\n"
                                  "ServerEnabled=true\nServerPassword=old\n"}},
                  state(true, 4455, true, "j", config_json)}),
    kestrune::testing::RowLabel{});

struct VersionCase {
    const char* label;
    const char* global_ini;
    std::optional<ObsVersion> expected;
};

void PrintTo(const VersionCase& row, std::ostream* os) {
    *os << row.label;
}

class LastObsVersion : public ObsFolder, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(LastObsVersion, IsReadFromOBSsOwnNote) {
    put("global.ini", GetParam().global_ini);
    EXPECT_EQ(obs_version(dir.path()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LastObsVersion,
    ::testing::Values(
        VersionCase{"obs_29_0_2", "[General]\r\nLastVersion=486539266\r\n", ObsVersion{29, 0, 2}},
        VersionCase{"obs_30_2_3", "[General]\nLastVersion=503447555\n", ObsVersion{30, 2, 3}},
        VersionCase{"other_section_only", "[Other]\nLastVersion=486539266\n", std::nullopt},
        VersionCase{"not_a_number", "[General]\nLastVersion=29.0\n", std::nullopt},
        VersionCase{"zero", "[General]\nLastVersion=0\n", std::nullopt},
        VersionCase{"too_big", "[General]\nLastVersion=99999999999\n", std::nullopt}),
    kestrune::testing::RowLabel{});

// Which files enabling writes, by the OBS that last ran: a config.json for
// an OBS that never reads it would only go stale.
struct EnableCase {
    const char* label;
    const char* last_version; // LastVersion in global.ini; empty: none noted
    bool json_expected;
};

void PrintTo(const EnableCase& row, std::ostream* os) {
    *os << row.label;
}

class EnableByVersion : public ObsFolder, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableByVersion, WritesConfigJsonOnlyForOBSThatReadsIt) {
    const EnableCase& row = GetParam();
    const std::string general =
        *row.last_version != '\0' ? std::string("[General]\nLastVersion=") + row.last_version + "\n"
                                  : std::string("[General]\nName=x\n");
    put("global.ini", general);
    fs::create_directories(dir / "plugin_config" / "other-plugin");
    const EnableResult result = enable_websocket(dir.path(), std::string("pw"), 4455);
    EXPECT_TRUE(result.changed);
    std::vector<fs::path> expected;
    if (row.json_expected) {
        expected.push_back(dir / config_json);
    }
    expected.push_back(dir / "global.ini");
    EXPECT_EQ(result.files, expected);
    EXPECT_EQ(fs::exists(dir / config_json), row.json_expected);
    // What was written is what is read back.
    const auto state = read_state(dir.path());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->enabled);
    EXPECT_EQ(state->password, "pw");
}

INSTANTIATE_TEST_SUITE_P(Table, EnableByVersion,
                         ::testing::Values(EnableCase{"obs_29_0_2", "486539266", false},
                                           EnableCase{"obs_29_1_0", "486604800", true},
                                           EnableCase{"version_unknown", "", true}),
                         kestrune::testing::RowLabel{});

// A refused password: every file's state, the one read_state gives first.
TEST_F(ObsFolder, AllStatesListTheLikeliestFirst) {
    put(config_json, R"({"server_enabled": true, "server_password": "stale"})");
    put("global.ini", "[General]\nLastVersion=486539266\n\n[OBSWebSocket]\nServerPassword=fresh\n");
    put("user.ini", "[OBSWebSocket]\nServerPort=nope\n");
    const std::vector<WebsocketState> states = read_all_states(dir.path());
    ASSERT_EQ(states.size(), 2U);
    EXPECT_EQ(states[0].password, "fresh");
    EXPECT_EQ(states[0].source, dir / "global.ini");
    EXPECT_EQ(states[1].password, "stale");
    EXPECT_EQ(states[1].source, dir / config_json);
}

TEST_F(ObsFolder, ServerPortThatIsNoNumberRaises) {
    // An empty port means the default, but text that is only partly a number is an error and does
    // not become 44 or 4455.
    put("global.ini", "[OBSWebSocket]\nServerPort=44x\n");
    EXPECT_THROW((void)read_state(dir.path()), std::runtime_error);
}

TEST_F(ObsFolder, UsableServerIsLeftAlone) {
    put("global.ini", "[OBSWebSocket]\nServerEnabled=true\nServerPort=4470\nAuthRequired=false\n"
                      "ServerPassword=unused\n");
    // The wished password and port are ignored because the server can be used as it is.
    const EnableResult open = enable_websocket(dir.path(), "mine", 4999);
    EXPECT_EQ(open.port, 4470);
    // With authentication off the result has no password, although the file stores one.
    EXPECT_EQ(open.password, "");
    EXPECT_FALSE(open.changed);
    EXPECT_TRUE(open.files.empty());

    // AuthRequired is absent and so counts as true; the stored password is what makes this server
    // usable without a change.
    put("global.ini", "[OBSWebSocket]\nServerEnabled=true\nServerPassword=secret\n");
    const EnableResult locked = enable_websocket(dir.path(), "mine", 4999);
    EXPECT_EQ(locked.port, 4455);
    EXPECT_EQ(locked.password, "secret");
    EXPECT_FALSE(locked.changed);
    EXPECT_EQ(get("global.ini"), "[OBSWebSocket]\nServerEnabled=true\nServerPassword=secret\n");
}

TEST_F(ObsFolder, EnabledWithoutStoredPasswordGetsOne) {
    // Enabled, but authentication is on by default and there is no password to give out, so this
    // server does not count as usable.
    put("global.ini", "\xEF\xBB\xBF[OBSWebSocket]\r\nServerEnabled=true\r\nServerPort=4471\r\n");
    const EnableResult result = enable_websocket(dir.path());
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.port, 4471);
    EXPECT_EQ(result.password.size(), 20U);
    EXPECT_EQ(result.files, std::vector<fs::path>{dir / "global.ini"});
    // The byte order mark and the CRLF line ends are kept. Existing keys stay in place, and the
    // missing ones are added at the end of the section with the same line ends.
    EXPECT_EQ(get("global.ini"), "\xEF\xBB\xBF[OBSWebSocket]\r\nServerEnabled=true\r\n"
                                 "ServerPort=4471\r\nFirstLoad=false\r\nAuthRequired=true\r\n"
                                 "ServerPassword=" +
                                     result.password + "\r\n");
    // There is no plugin_config folder, so config.json is not created beside the ini file.
    EXPECT_FALSE(fs::exists(dir / config_json));
}

TEST_F(ObsFolder, FreshFolderGetsConfigJson) {
    const EnableResult result = enable_websocket(dir.path(), std::nullopt, std::nullopt);
    EXPECT_EQ(result.port, 4455);
    // With no file present at all, config.json is the one that gets created, and no ini file is
    // written.
    EXPECT_EQ(result.files, std::vector<fs::path>{dir / config_json});
    EXPECT_EQ(get(config_json), "{\n"
                                "    \"server_enabled\": true,\n"
                                "    \"server_port\": 4455,\n"
                                "    \"auth_required\": true,\n"
                                "    \"server_password\": \"" +
                                    result.password +
                                    "\",\n"
                                    "    \"first_load\": false,\n"
                                    "    \"alerts_enabled\": false\n"
                                    "}");
    // Reading the folder back proves that the written file is understood by read_state().
    const auto state = read_state(dir.path());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->enabled);
    EXPECT_EQ(state->password, result.password);
}

TEST_F(ObsFolder, EveryLocationIsWrittenInOrderKeepingForeignKeys) {
    // Starts with a byte order mark, a foreign key and a port that has to be replaced, to show
    // what survives the rewrite.
    put(config_json, "\xEF\xBB\xBF{\"server_port\": 4455, \"alerts_enabled\": true, "
                     "\"note\": \"caf\xC3\xA9\", \"server_enabled\": false}");
    // There is no newline at the end, so the new section must not be glued to the last line.
    put("user.ini", "[General]\nName=x");
    put("global.ini", "[OBSWebSocket]\nServerEnabled=false\nAlertsEnabled=true\n\n[Basic]\nA=1\n");
    const EnableResult result = enable_websocket(dir.path(), "p4ss", 4480);
    EXPECT_EQ(result.port, 4480);
    EXPECT_EQ(result.password, "p4ss");
    EXPECT_EQ(result.files,
              (std::vector<fs::path>{dir / config_json, dir / "user.ini", dir / "global.ini"}));
    // Existing keys keep their position with new values, and missing ones are appended.
    // alerts_enabled stays true, where a fresh file gets false. The byte order mark is gone and
    // the accented letter is escaped.
    EXPECT_EQ(get(config_json), "{\n"
                                "    \"server_port\": 4480,\n"
                                "    \"alerts_enabled\": true,\n"
                                "    \"note\": \"caf\\u00e9\",\n"
                                "    \"server_enabled\": true,\n"
                                "    \"auth_required\": true,\n"
                                "    \"server_password\": \"p4ss\",\n"
                                "    \"first_load\": false\n"
                                "}");
    // The open last line is ended first, then a blank line sets off the added section.
    EXPECT_EQ(get("user.ini"), "[General]\nName=x\n\n[OBSWebSocket]\nFirstLoad=false\n"
                               "ServerEnabled=true\nServerPort=4480\nAuthRequired=true\n"
                               "ServerPassword=p4ss\n");
    // New keys go in before the blank line that ends the section; behind it they would belong to
    // [Basic]. ServerEnabled is changed where it stands.
    EXPECT_EQ(get("global.ini"), "[OBSWebSocket]\nServerEnabled=true\nAlertsEnabled=true\n"
                                 "FirstLoad=false\nServerPort=4480\nAuthRequired=true\n"
                                 "ServerPassword=p4ss\n\n[Basic]\nA=1\n");
}

TEST_F(ObsFolder, PreferencesFallBackToTheStoredState) {
    // Only serves to make the plugin_config folder exist.
    put("plugin_config/other/x.json", "{}");
    put("global.ini", "[OBSWebSocket]\nServerEnabled=false\nServerPort=4490\nServerPassword=old\n");
    // An empty password and port 0 count as no wish, so the stored 4490 and "old" are used and no
    // password is generated.
    const EnableResult result = enable_websocket(dir.path(), "", 0);
    EXPECT_EQ(result.port, 4490);
    EXPECT_EQ(result.password, "old");
    // plugin_config exists, so the newer location is prepared as well.
    EXPECT_EQ(result.files, (std::vector<fs::path>{dir / config_json, dir / "global.ini"}));
}

TEST(GenPassword, TwentyLettersAndDigitsThatDiffer) {
    const std::string first = gen_password();
    EXPECT_EQ(first.size(), 20U);
    // npos means that no character outside the 62 allowed ones was found.
    EXPECT_EQ(
        first.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
        std::string::npos);
    // With 62 choices for each of 20 characters, two equal results by chance are practically
    // impossible.
    EXPECT_NE(gen_password(), first);
    EXPECT_EQ(gen_password(300).size(), 300U);
}

TEST(ObsConfigDir, ByPlatformAndEnvironment) {
    struct Row {
        Platform platform;
        std::map<std::string, std::string> env;
        fs::path expected;
    };
    const fs::path home = "/home/u";
    // Each platform heeds only its own variable: macOS ignores XDG_CONFIG_HOME, and the last row
    // ignores APPDATA. Without APPDATA, Windows falls back to the home folder itself, while the
    // other platforms add .config.
    for (const Row& row : {
             Row{Platform::windows, {{"APPDATA", "C:/AppData"}}, "C:/AppData/obs-studio"},
             Row{Platform::windows, {}, "/home/u/obs-studio"},
             Row{Platform::macos,
                 {{"XDG_CONFIG_HOME", "/x"}},
                 "/home/u/Library/Application Support/obs-studio"},
             Row{Platform::other, {{"XDG_CONFIG_HOME", "/x"}}, "/x/obs-studio"},
             Row{Platform::other, {{"APPDATA", "/a"}}, "/home/u/.config/obs-studio"},
         }) {
        // Stands in for the process environment, so rows do not affect each other; an unset name
        // gives nullopt.
        const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
            const auto it = row.env.find(name);
            return it == row.env.end() ? std::nullopt : std::optional(it->second);
        };
        EXPECT_EQ(obs_config_dir(row.platform, env, home), row.expected);
    }
}

} // namespace
} // namespace kestrune::obsconfig
