/*
 * Checks how the obs-websocket settings in an OBS folder are read and how the server is switched
 * on there. The tests fill a temporary folder with config.json, user.ini and global.ini, call
 * read_state() or enable_websocket(), and compare results and exact file contents. Files are
 * consulted in that order, and one that says nothing about the server is passed over.
 * enable_websocket() leaves a usable server alone; otherwise it writes one port and password to
 * every location it lists in `files`. The last tests cover password generation and the choice of
 * folder by platform.
 */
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

// A section without keys counts as no configuration: in empty_sections the ServerPort belongs to
// [X] and is ignored. Once a file does count, missing values become disabled, port 4455,
// authentication on and an empty password. A port of null, 0 or empty text gives 4455 as well. In
// ini files "TRUE" and " 1 " mean true, but "yes" does not. JSON that does not parse is skipped in
// favour of the next file, and a byte order mark before it is accepted.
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
                  state(false, 4455, true, "", "global.ini")}),
    kestrune::testing::RowLabel{});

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
