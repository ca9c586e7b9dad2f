/*
 * Pins down how the client names files, from free text to a hidden companion file. safe_name turns
 * a title into a short fragment, unique finds a free path by looking at the disk, and
 * reserve_unique also creates the file it names. Those two run in a temporary folder that each
 * NamingDir case empties first, while the fragment and hidden name cases are plain tables that
 * need no files.
 */
#include "kestrune/platform/files.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "kestrune/storage.hpp"
#include "temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace kestrune {
namespace {
namespace fs = std::filesystem;

TEST(SafeName, MakesFileNameFragments) {
    struct Case {
        const char* label;
        std::string input;
        std::string expected;
    };
    // The edges are stripped before the cut. 39 letters plus " b" become 39 letters plus "_b", 41
    // characters, and the cut to 40 then leaves the underscore at the end.
    const Case cases[] = {
        {"plain", "obs", "obs"},
        {"spaces and symbols collapse", "My Scene #1", "My_Scene_1"},
        {"only symbols", "****", "clip"},
        {"empty", "", "clip"},
        {"single letter in spaces", "   x   ", "x"},
        {"dots and dashes kept", "a.b-c", "a.b-c"},
        {"underscores stripped at the ends", "__a__", "a"},
        {"long names cut to 40", std::string(100, 'a'), std::string(40, 'a')},
        {"cut after stripping may end in _", std::string(39, 'a') + " b",
         std::string(39, 'a') + "_"},
        {"unicode letters are word characters", "Sc\u00e8ne \u65e5\u672c",
         "Sc\u00e8ne_\u65e5\u672c"},
        {"cut counts characters, not bytes", std::string(45, 'a').insert(0, "\u00e9"),
         "\u00e9" + std::string(39, 'a')},
        {"path separators replaced", "../etc/passwd", ".._etc_passwd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_name(c.input), c.expected) << c.label;
    }
}

class NamingDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // The case's name is part of the folder's, so cases run side by side stay apart. The same
        // name can come back in a later run, hence the removal before the folder is made.
        dir_ = fs::temp_directory_path() /
               ("kestrune-naming-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void touch(const fs::path& p) { std::ofstream(dir_ / p) << "x"; }
    fs::path dir_;
};

TEST_F(NamingDir, UniqueAppendsCountersToTheFirstStem) {
    // unique creates nothing, so the case has to touch each name before asking for the next.
    EXPECT_EQ(unique(dir_ / "a_raw.mp4"), dir_ / "a_raw.mp4");
    touch("a_raw.mp4");
    EXPECT_EQ(unique(dir_ / "a_raw.mp4"), dir_ / "a_raw-2.mp4");
    touch("a_raw-2.mp4");
    EXPECT_EQ(unique(dir_ / "a_raw.mp4"), dir_ / "a_raw-3.mp4");
    fs::create_directory(dir_ / ".hidden");
    EXPECT_EQ(unique(dir_ / ".hidden"), dir_ / ".hidden-2") << "a leading dot is no extension";
    touch("noext");
    EXPECT_EQ(unique(dir_ / "noext"), dir_ / "noext-2");
}

TEST_F(NamingDir, ReserveUniqueClaimsTheNameSoTheNextCallerGetsAnother) {
    const fs::path first = reserve_unique(dir_ / "clip.mp4");
    // Nothing is touched in between: the second call moves on to "-2" only because the first left
    // a file behind.
    const fs::path second = reserve_unique(dir_ / "clip.mp4");
    EXPECT_EQ(first, dir_ / "clip.mp4");
    EXPECT_EQ(second, dir_ / "clip-2.mp4");
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
}

// Lock files, spares and temporary files sit beside their file, hidden,
// under its whole name: the retry pass finds a job's leftovers by that name.
TEST(HiddenBeside, PutsADotBeforeTheNameAndTheSuffixAfterIt) {
    struct Case {
        const char* file;
        const char* suffix;
        const char* expected;
    };
    const Case cases[] = {
        {"/videos/Kestrune/pending/clip.mp4.json", ".lock",
         "/videos/Kestrune/pending/.clip.mp4.json.lock"},
        {"pending/clip.mp4.json", ".prev", "pending/.clip.mp4.json.prev"},
        {"clip.mp4.json", ".lock", ".clip.mp4.json.lock"},
        {"a//b/c.json", ".x", "a/b/.c.json.x"},
        {"/Vid\u00e9os/\u30af\u30ea\u30c3\u30d7.mp4", ".tmp",
         "/Vid\u00e9os/.\u30af\u30ea\u30c3\u30d7.mp4.tmp"},
    };
    for (const Case& each : cases) {
        // Paths compare element by element, so the doubled slash in "a//b" makes no difference
        // here.
        EXPECT_EQ(platform::hidden_beside(platform::utf8_path(each.file), each.suffix),
                  platform::utf8_path(each.expected))
            << each.file;
    }
}

} // namespace
} // namespace kestrune
