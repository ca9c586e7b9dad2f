/*
 * Checks the editing and reading of INI text and the file functions beneath them. The IniSet table
 * compares whole texts before and after ini_set_section, so any change to an unrelated line, blank
 * or line ending shows. The later tests cover ini_get_section, the repair of invalid UTF-8, and
 * reading and replacing real files in a temporary folder.
 */
#include "obsconfig/ini.hpp"
#include "obsconfig/text_file.hpp"
#include "temp_dir.hpp"
#include "test_names.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <sys/stat.h>

namespace kestrune::obsconfig {
namespace {

namespace fs = std::filesystem;

// The order matters: the expected texts list keys that were missing from the section in this
// order.
const IniValues websocket_keys = {{"FirstLoad", "false"},
                                  {"ServerEnabled", "true"},
                                  {"ServerPort", "4460"},
                                  {"AuthRequired", "true"},
                                  {"ServerPassword", "pw"}};

struct SetCase {
    const char* label;
    std::string before;
    std::string after;
};

// gtest finds this by the argument's type and prints the label in its messages in place of the
// row's contents.
void PrintTo(const SetCase& row, std::ostream* os) {
    *os << row.label;
}

class IniSet : public ::testing::TestWithParam<SetCase> {};

TEST_P(IniSet, KeepsEveryOtherLine) {
    EXPECT_EQ(ini_set_section(GetParam().before, "OBSWebSocket", websocket_keys), GetParam().after);
}

// The section as it must look when the text had none; rows that use it differ in what comes
// before.
const std::string appended_section = "[OBSWebSocket]\n"
                                     "FirstLoad=false\n"
                                     "ServerEnabled=true\n"
                                     "ServerPort=4460\n"
                                     "AuthRequired=true\n"
                                     "ServerPassword=pw\n";

// Existing keys are changed where they stand, and missing ones go after the section's last key
// line, before any trailing blanks. In the first row ServerEnabled and ServerPort are rewritten in
// place, then FirstLoad, AuthRequired and ServerPassword follow. With a repeated key just the
// first line changes: ServerPort=2 becomes 4460, ServerPort=3 stays, and serverport is a different
// key. A line of spaces counts as blank, so no second one is added before a new section.
INSTANTIATE_TEST_SUITE_P(
    Table, IniSet,
    ::testing::Values(
        SetCase{"missing_keys_follow_the_last_key_line",
                "[General]\nName=x\n\n[OBSWebSocket]\nServerEnabled=false\nServerPort=4455\n\n"
                "[Other]\nServerPort=1\n",
                "[General]\nName=x\n\n[OBSWebSocket]\nServerEnabled=true\nServerPort=4460\n"
                "FirstLoad=false\nAuthRequired=true\nServerPassword=pw\n\n[Other]\nServerPort=1\n"},
        SetCase{"crlf_stays_crlf",
                "[General]\r\nName=x\r\n\r\n[OBSWebSocket]\r\nServerEnabled=false\r\n",
                "[General]\r\nName=x\r\n\r\n[OBSWebSocket]\r\nServerEnabled=true\r\n"
                "FirstLoad=false\r\nServerPort=4460\r\nAuthRequired=true\r\nServerPassword=pw\r\n"},
        SetCase{"one_crlf_makes_all_crlf", "[A]\nx=1\r\ny=2",
                "[A]\r\nx=1\r\ny=2\r\n\r\n[OBSWebSocket]\r\nFirstLoad=false\r\n"
                "ServerEnabled=true\r\nServerPort=4460\r\nAuthRequired=true\r\n"
                "ServerPassword=pw\r\n"},
        SetCase{"missing_section_gets_a_blank_line_first", "[General]\nName=x",
                "[General]\nName=x\n\n" + appended_section},
        SetCase{"no_second_blank_line", "[General]\nName=x\n  \n",
                "[General]\nName=x\n  \n" + appended_section},
        SetCase{"empty_text", "", appended_section},
        SetCase{"section_at_the_end_keeps_trailing_blanks",
                "[OBSWebSocket]\n; note\nServerPassword = old = x\n\n\n",
                "[OBSWebSocket]\n; note\nServerPassword=pw\nFirstLoad=false\nServerEnabled=true\n"
                "ServerPort=4460\nAuthRequired=true\n\n\n"},
        SetCase{"first_occurrence_only_and_case_sensitive",
                "  [OBSWebSocket]  \nserverport=1\nServerPort=2\nServerPort=3\nFirstLoad=true\n",
                "  [OBSWebSocket]  \nserverport=1\nServerPort=4460\nServerPort=3\n"
                "FirstLoad=false\nServerEnabled=true\nAuthRequired=true\nServerPassword=pw\n"},
        SetCase{"empty_section_before_another", "[OBSWebSocket]\n[Next]\na=1\n",
                "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=4460\n"
                "AuthRequired=true\nServerPassword=pw\n[Next]\na=1\n"},
        SetCase{"lone_cr_ends_a_line", "[A]\nv=a\rb\r", "[A]\nv=a\nb\n\n" + appended_section}),
    kestrune::testing::RowLabel{});

TEST(IniGet, ReadsTrimmedKeysOfTheWantedSectionOnly) {
    const std::string text = "[OBSWebSocket]\r\n"
                             "  ServerPort = 4460 \r\n"
                             "no equals sign\r\n"
                             "ServerPassword=a=b\r\n"
                             "ServerPort=4461\r\n"
                             "[Other]\r\n"
                             "AuthRequired=false\r\n"
                             " [OBSWebSocket] \r\n"
                             "AuthRequired=true";
    // The later ServerPort wins, so 4461 and not 4460. A value is split off at the first equals
    // sign, which keeps "a=b" whole, and the section's second block adds AuthRequired=true while
    // the one under [Other] is ignored.
    const IniSection expected = {
        {"ServerPort", "4461"}, {"ServerPassword", "a=b"}, {"AuthRequired", "true"}};
    EXPECT_EQ(ini_get_section(text, "OBSWebSocket"), expected);
    EXPECT_TRUE(ini_get_section(text, "Missing").empty());
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
    struct Row {
        std::string in;
        std::string out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // A cut-off but valid beginning becomes one replacement: E2 82 before "z" gives one. Bytes
    // that can't begin or continue a character are replaced one by one: C0 AF, an overlong form,
    // gives two, and ED A0 80, a surrogate, gives three.
    for (const Row& row :
         {Row{"plain", "plain"},
          Row{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC"},
          Row{"a\xFFz", "a" + fffd + "z"}, Row{"\xE2\x82z", fffd + "z"},
          Row{"\x80\x80", fffd + fffd}, Row{"\xC0\xAF", fffd + fffd},
          Row{"\xED\xA0\x80", fffd + fffd + fffd}, Row{"end\xF0\x9F", "end" + fffd}}) {
        EXPECT_EQ(sanitize_utf8(row.in), row.out) << row.in;
    }
}

class TextFiles : public ::testing::Test {
  protected:
    // gtest makes a new fixture object for each test, so each has its own folder and file names
    // can repeat.
    kestrune::testing::TempDir dir;

    // Reads the raw bytes, without read_text_file, so that a byte order mark, CRLF or a bad byte
    // is compared as it is on disk.
    static std::string slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(TextFiles, ByteOrderMarkIsReportedAndWrittenBack) {
    const fs::path path = dir / "global.ini";
    for (bool bom : {true, false}) {
        // The unnamed stream closes at the end of this statement, so the bytes are on file before
        // the read below.
        std::ofstream(path, std::ios::binary) << (bom ? "\xEF\xBB\xBF" : "") << "[A]\r\nx=\xFF\r\n";
        const TextFile file = read_text_file(path);
        EXPECT_EQ(file.bom, bom);
        // The mark is reported in the flag alone and is not part of the text, while the invalid FF
        // has become EF BF BD.
        EXPECT_EQ(file.text, "[A]\r\nx=\xEF\xBF\xBD\r\n");
        write_text_file(path, file.text, file.bom);
        EXPECT_EQ(slurp(path), (bom ? std::string("\xEF\xBB\xBF") : std::string()) +
                                   "[A]\r\nx=\xEF\xBF\xBD\r\n");
    }
}

// Writing through the link must change the file it points to: replacing the link itself would
// leave "old" in real.ini.
TEST_F(TextFiles, ReplacementKeepsPermissionsAndFollowsLinks) {
    const fs::path real = dir / "real.ini";
    const fs::path link = dir / "global.ini";
    std::ofstream(real, std::ios::binary) << "old";
    // Owner read and write plus group read is 0640, the mode expected again after the write.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(real, link);
    write_text_file(link, "new", false);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), "new");
    // The word struct is needed, as stat is also the name of the function called below.
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0640U);
}

// A missing file must raise an error and not read as empty text.
TEST_F(TextFiles, MissingFileRaises) {
    EXPECT_THROW((void)read_text_file(dir / "none.ini"), fs::filesystem_error);
}

} // namespace
} // namespace kestrune::obsconfig
