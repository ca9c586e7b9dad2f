// Starting with the computer: the three entry forms, and the XDG entry
// written, launched by GLib's own desktop-entry loader (gio launch), removed.
#include "autostart/autostart.hpp"
#include "files.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <thread>

namespace kestrune::autostart {
namespace {

namespace fs = std::filesystem;

struct ExecCase {
    const char* label;
    const char* path;
    const char* exec; // the Exec line as the file holds it
};

void PrintTo(const ExecCase& row, std::ostream* out) {
    *out << row.label;
}

class DesktopEntryExec : public ::testing::TestWithParam<ExecCase> {};

TEST_P(DesktopEntryExec, QuotesAndEscapesThePath) {
    const ExecCase& row = GetParam();
    EXPECT_EQ(desktop_entry(row.path), std::string("[Desktop Entry]\nType=Application\n"
                                                   "Name=Kestrune\nExec=") +
                                           row.exec + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DesktopEntryExec,
    ::testing::Values(
        ExecCase{"plain", "/opt/kestrune/Kestrune", R"("/opt/kestrune/Kestrune" --background)"},
        ExecCase{"spaces", "/home/a b/Kestrune", R"("/home/a b/Kestrune" --background)"},
        // Quoting escapes " ` $ \ with a backslash; the string escapes then
        // double every backslash.
        ExecCase{"double_quote", "/x/a\"b/K", R"("/x/a\\"b/K" --background)"},
        ExecCase{"dollar_and_backtick", "/x/$HOME`id`/K", R"("/x/\\$HOME\\`id\\`/K" --background)"},
        ExecCase{"backslash", "/x/a\\b/K", R"("/x/a\\\\b/K" --background)"},
        // A field code starts with "%": a literal one is written twice.
        ExecCase{"percent", "/x/100%/K", R"("/x/100%%/K" --background)"}),
    [](const ::testing::TestParamInfo<ExecCase>& row) { return std::string(row.param.label); });

TEST(Autostart, CommandAndLaunchAgentNameTheExecutable) {
    EXPECT_EQ(command("C:\\Program Files\\Kestrune\\Kestrune.exe"),
              "\"C:\\Program Files\\Kestrune\\Kestrune.exe\" --background");
    const std::string plist = launch_agent("/Applications/K & <K>.app/Contents/MacOS/Kestrune");
    EXPECT_EQ(plist.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                          "\"-//Apple//DTD PLIST 1.0//EN\"",
                          0),
              0U);
    EXPECT_NE(plist.find("<key>Label</key>\n\t<string>com.kestrune.desktop</string>"),
              std::string::npos);
    EXPECT_NE(plist.find("<string>/Applications/K &amp; &lt;K&gt;.app/Contents/MacOS/Kestrune"
                         "</string>\n\t\t<string>--background</string>"),
              std::string::npos)
        << plist;
    EXPECT_NE(plist.find("<key>RunAtLoad</key>\n\t<true/>"), std::string::npos);
}

// The entry switched on, started the way a desktop session starts it, and off.
TEST(Autostart, XdgEntryStartsTheRightProgramAndGoesAway) {
    kestrune::testing::TempDir dir("kestrune-autostart-");
    // A path with everything the quoting must survive (GLib checks the
    // program exists before it expands "%%", so "%" is covered above only).
    const fs::path folder = dir / "we \"ird\" $HOME `x` \\back";
    fs::create_directories(folder);
    const fs::path program = folder / "Kestrune desktop";
    const fs::path said = dir / "said.txt";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$*\" > '" << said.string()
                           << "'\n";
    fs::permissions(program, fs::perms::owner_all);

    const fs::path config = dir / "config";
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.c_str(), 1), 0);
    const fs::path entry = config / "autostart" / "kestrune.desktop";
    EXPECT_EQ(desktop_entry_path(), entry);

    set_enabled(true, program);
    set_enabled(true, program); // again at every start: replaced, not appended
    EXPECT_EQ(kestrune::testing::read_text(entry), desktop_entry(program));

    const auto launched = kestrune::testing::run_command({"gio", "launch", entry.string()});
    EXPECT_EQ(launched.exit_code, 0) << launched.output;
    std::string text;
    for (int i = 0; i < 100 && (text = kestrune::testing::read_text(said)).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(text, program.string() + "|--background");

    set_enabled(false, program);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_NO_THROW(set_enabled(false, program));
    unsetenv("XDG_CONFIG_HOME");
}

} // namespace
} // namespace kestrune::autostart
