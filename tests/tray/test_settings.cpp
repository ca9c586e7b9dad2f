/*
 * Tests Settings, which keeps a JSON settings file in memory: what loading makes of missing,
 * damaged or odd values, and what set() stores and writes. Each test works in its own temporary
 * folder, usually writes a file with spit(), loads it, and checks the values through get(). To
 * prove that something reached the disk it reads the file with slurp() or loads a second Settings
 * from the same path.
 */
#include "kestrune/hotkey.hpp"
#include "settings/settings.hpp"
#include "temp_dir.hpp"
#include "test_names.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace kestrune::settings {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::TempDir;

// Binary mode keeps the bytes as they are, so files can be compared exactly. An empty or missing
// file gives an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void spit(const fs::path& path, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the next line loads it. Older content is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

class SettingsFile : public ::testing::Test {
  protected:
    // `dir` must stay above `path`, whose initialiser uses it. GoogleTest builds a new fixture for
    // each test, so no test sees another's files.
    TempDir dir;
    fs::path path = dir / "desktop.json";
};

// `file` is the whole text of the settings file, `seconds` the value that get() must give after
// loading it.
struct SecondsCase {
    const char* label;
    const char* file;
    long long seconds;
};

void PrintTo(const SecondsCase& row, std::ostream* os) {
    *os << row.label;
}

class SecondsOnLoad : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(SecondsOnLoad, AreWholeAndClamped) {
    TempDir dir;
    spit(dir / "desktop.json", GetParam().file);
    const Settings settings(dir / "desktop.json");
    EXPECT_EQ(settings.get("seconds"), json(GetParam().seconds));
}

// The range is 30 to 120 and the default 60. Null, zero, false and an empty text count as not set
// and give 60, not 30, while -5 is a real number and is raised to 30. True counts as 1, so it also
// ends at 30. A text must be a whole number: "90" is taken, "45.9" is not. 1e300 fits no integer
// type, yet must still end at 120.
INSTANTIATE_TEST_SUITE_P(Table, SecondsOnLoad,
                         ::testing::Values(SecondsCase{"below", R"({"seconds": 5})", 30},
                                           SecondsCase{"above", R"({"seconds": 500})", 120},
                                           SecondsCase{"digits", R"({"seconds": "90"})", 90},
                                           SecondsCase{"fraction", R"({"seconds": 45.9})", 45},
                                           SecondsCase{"negative", R"({"seconds": -5})", 30},
                                           SecondsCase{"missing", R"({"hotkey": "F9"})", 60},
                                           SecondsCase{"null", R"({"seconds": null})", 60},
                                           SecondsCase{"zero", R"({"seconds": 0})", 60},
                                           SecondsCase{"false", R"({"seconds": false})", 60},
                                           SecondsCase{"empty", R"({"seconds": ""})", 60},
                                           SecondsCase{"true", R"({"seconds": true})", 30},
                                           SecondsCase{"word", R"({"seconds": "abc"})", 60},
                                           SecondsCase{"fraction_text", R"({"seconds": "45.9"})",
                                                       60},
                                           SecondsCase{"huge", R"({"seconds": 1e300})", 120}),
                         kestrune::testing::RowLabel{});

// A missing file gives the defaults and writes nothing; a damaged one (even
// an empty one: a crash can leave that) is moved aside whole, so the first
// save cannot destroy what the user had, and an older copy is replaced.
TEST_F(SettingsFile, MissingOrDamagedFileGivesDefaultsAndKeepsTheDamagedOne) {
    const fs::path bad = dir / "desktop.json.bad";
    // The first pass must replace this copy, and each later pass the one left by the pass before.
    spit(bad, "an older damaged copy");
    // An empty file, broken JSON, and two texts that are valid JSON but not an object; all four
    // count as damaged.
    for (const char* content : {"", "{not json", "[1, 2]", "\"text\""}) {
        SCOPED_TRACE(content);
        spit(path, content);
        const Settings settings(path);
        EXPECT_EQ(settings.get("hotkey"), json("Ctrl+Shift+C"));
        EXPECT_EQ(settings.get("seconds"), json(60));
        EXPECT_EQ(settings.get("obs_port"), json(4455));
        EXPECT_EQ(settings.get("meld_port"), json(13376));
        EXPECT_EQ(settings.get("autostart"), json(false));
        EXPECT_EQ(settings.damaged_copy(), std::optional<fs::path>(bad));
        // The damaged file is moved, not copied, and loading writes no new file in its place.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(slurp(bad), content);
    }
    // Cleared so that the checks below can show that neither a missing nor a sound file makes a
    // ".bad" copy.
    fs::remove(bad);
    const Settings missing(path);
    EXPECT_EQ(missing.get("seconds"), json(60));
    EXPECT_EQ(missing.damaged_copy(), std::nullopt);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(bad));

    spit(path, R"({"seconds": 90})");
    const Settings fine(path);
    EXPECT_EQ(fine.get("seconds"), json(90));
    EXPECT_EQ(fine.damaged_copy(), std::nullopt);
    EXPECT_FALSE(fs::exists(bad));
}

TEST_F(SettingsFile, StoredHotkeyFallsBackOnlyWhenItDoesNotParse) {
    struct Row {
        const char* file;
        json hotkey;
    };
    // A lone letter, a number and null give the default. "ctrl-alt-k" parses and is kept as
    // spelled: loading does not rewrite a hotkey, whereas set() does.
    for (const Row& row :
         {Row{R"({"hotkey": "c"})", "Ctrl+Shift+C"}, Row{R"({"hotkey": 5})", "Ctrl+Shift+C"},
          Row{R"({"hotkey": null})", "Ctrl+Shift+C"},
          Row{R"({"hotkey": "ctrl-alt-k"})", "ctrl-alt-k"}}) {
        spit(path, row.file);
        EXPECT_EQ(Settings(path).get("hotkey"), row.hotkey) << row.file;
    }
}

TEST_F(SettingsFile, ReadsDefaultsNullsAndUnknownKeys) {
    spit(path, R"({"layout": null, "extra": [1]})");
    const Settings settings(path);
    // A stored null stays null for this key and does not become the default; text() turns it into
    // an empty string. A key that is neither stored nor a default gives nullopt, which is how
    // callers tell the two apart.
    EXPECT_EQ(settings.get("layout"), json(nullptr));
    EXPECT_EQ(settings.get("extra"), json::parse("[1]"));
    EXPECT_EQ(settings.get("nothing"), std::nullopt);
    EXPECT_EQ(settings.text("layout"), "");
    EXPECT_EQ(settings.number("obs_port"), 4455);
}

TEST_F(SettingsFile, SetNormalisesAndWritesTheWholeFileInKeyOrder) {
    spit(path, R"({"zeta": 1, "hotkey": "F9", "alpha": "\u00e9"})");
    Settings settings(path);
    // One call with a known key to normalise, a number to cut to a whole one (95.5 becomes 95), a
    // text with a non-ASCII letter and a key Settings does not know.
    settings.set(json{{"hotkey", "shift+ctrl+k"},
                      {"seconds", 95.5},
                      {"save_dir", "C:\\Vid\xC3\xA9os"},
                      {"new_key", true}});
    EXPECT_EQ(settings.get("hotkey"), json("Ctrl+Shift+K"));
    EXPECT_EQ(settings.get("seconds"), json(95));

    const std::string expected = "{\n"
                                 "  \"hotkey\": \"Ctrl+Shift+K\",\n"
                                 "  \"seconds\": 95,\n"
                                 "  \"autostart\": false,\n"
                                 "  \"obs_port\": 4455,\n"
                                 "  \"obs_password\": \"\",\n"
                                 "  \"meld_port\": 13376,\n"
                                 "  \"meld_clips_dir\": \"\",\n"
                                 "  \"save_dir\": \"C:\\\\Vid\\u00e9os\",\n"
                                 "  \"layout\": \"\",\n"
                                 "  \"style\": \"\",\n"
                                 "  \"font\": \"\",\n"
                                 "  \"while_live\": \"gentle\",\n"
                                 "  \"live_upload_kbps\": 0,\n"
                                 "  \"zeta\": 1,\n"
                                 "  \"alpha\": \"\\u00e9\",\n"
                                 "  \"new_key\": true\n"
                                 "}";
    EXPECT_EQ(slurp(path), expected);
    EXPECT_EQ(Settings(path).get("save_dir"), json("C:\\Vid\xC3\xA9os"));
}

TEST_F(SettingsFile, NewFileIsOwnerOnlyAndNoTemporaryIsLeft) {
    // Neither "a" nor "b" exists yet, so the save must make the parent folders too.
    const fs::path nested = dir / "a" / "b" / "desktop.json";
    Settings settings(nested);
    settings.set("seconds", 30);
    struct stat info {};
    ASSERT_EQ(::stat(nested.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // The settings file must be the only entry; a temporary file left beside it would make this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), {}), 1);
}

// The file holds OBS's password: an existing file that others could read
// (an earlier version's, or one made by hand) is owner-only after any save.
TEST_F(SettingsFile, EverySaveLeavesTheFileOwnerOnly) {
    for (const ::mode_t mode : {0644U, 0666U, 0604U, 0600U}) {
        SCOPED_TRACE(mode);
        spit(path, R"({"obs_password": "secret"})");
        // Set by hand because the mode of a file made by spit() depends on the umask of the test
        // run.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        Settings settings(path);
        // Changes a key that has nothing to do with the password, since any save must tighten the
        // mode; the password itself must survive it.
        settings.set("seconds", 90);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600U);
        EXPECT_EQ(Settings(path).text("obs_password"), "secret");
    }
}

TEST_F(SettingsFile, InvalidHotkeyChangesNothing) {
    Settings settings(path);
    // Saves once first, so there is a file whose bytes can be compared after the failed call.
    settings.set("seconds", 90);
    const std::string before = slurp(path);
    // The valid seconds come along with a hotkey that does not parse. The whole set must be
    // checked before any of it is applied, or seconds would be 30 in memory here.
    EXPECT_THROW(settings.set(json{{"seconds", 30}, {"hotkey", "k"}}), HotkeyError);
    EXPECT_EQ(settings.get("seconds"), json(90));
    EXPECT_EQ(settings.get("hotkey"), json("Ctrl+Shift+C"));
    EXPECT_EQ(slurp(path), before);
}

TEST_F(SettingsFile, FailedSaveRaisesAfterChangingMemory) {
    // A plain file stands where the parent folder should be, so the save fails whatever rights the
    // test runs with.
    spit(dir / "plain-file", "x");
    Settings settings(dir / "plain-file" / "desktop.json");
    EXPECT_THROW(settings.set("layout", "split"), fs::filesystem_error);
    // Unlike an invalid hotkey, a failed write does not undo the change: the new value stays in
    // use for this run.
    EXPECT_EQ(settings.get("layout"), json("split"));
}

TEST_F(SettingsFile, ConcurrentSetsAllReachTheFile) {
    Settings settings(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&settings, t] {
            for (int i = 0; i < 20; ++i) {
                // Each thread writes only its own key, so the end state is the same however the
                // threads interleave: 19 for each of the eight keys. A save that wrote an older
                // snapshot over a newer one could leave a key missing or at a lower number.
                settings.set("key" + std::to_string(t), i);
            }
        });
    }
    for (auto& thread : threads) {
        // All threads must be done before the file is read and before `settings`, which they hold
        // by reference, goes away.
        thread.join();
    }
    const json saved = json::parse(slurp(path));
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(saved["key" + std::to_string(t)], json(19));
    }
}

} // namespace
} // namespace kestrune::settings
