/*
 * Checks parse_hotkey with two tables: accepted texts with the two forms they must give, and
 * refused texts with the exact message of the HotkeyError. Each accepted label is also parsed
 * again, so a change to how labels are written must keep them readable by the parser.
 */
#include "kestrune/hotkey.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

struct Parses {
    const char* input;
    const char* listener;
    const char* label;
};

class HotkeyParses : public ::testing::TestWithParam<Parses> {};

TEST_P(HotkeyParses, GivesBothForms) {
    const Parses& row = GetParam();
    const Hotkey hotkey = parse_hotkey(row.input);
    EXPECT_EQ(hotkey.listener, row.listener);
    EXPECT_EQ(hotkey.label, row.label);
    // The saved label must re-arm the same hotkey at the next start.
    EXPECT_EQ(parse_hotkey(hotkey.label), hotkey);
}

// Modifiers come out as Ctrl, Alt, Shift, Cmd whatever the typed order, and repeats or aliases
// fold into one: "Meta+Option+X" gives Alt+Cmd+X, "super+command+1" just Cmd+1. In "ctrl++/" the
// empty piece between the pluses is dropped, leaving "/" as the key. The last row's key is one
// character of two bytes, so length must be counted in characters.
INSTANTIATE_TEST_SUITE_P(
    Table, HotkeyParses,
    ::testing::Values(Parses{"Ctrl+Shift+C", "<ctrl>+<shift>+c", "Ctrl+Shift+C"},
                      Parses{"ctrl-shift-c", "<ctrl>+<shift>+c", "Ctrl+Shift+C"},
                      Parses{"<ctrl>+<shift>+c", "<ctrl>+<shift>+c", "Ctrl+Shift+C"},
                      Parses{" Shift + Control + c ", "<ctrl>+<shift>+c", "Ctrl+Shift+C"},
                      Parses{"shift+ctrl+ctrl+c", "<ctrl>+<shift>+c", "Ctrl+Shift+C"},
                      Parses{"alt-f9", "<alt>+<f9>", "Alt+F9"},
                      Parses{"ctrl + page up", "<ctrl>+<page_up>", "Ctrl+Page Up"},
                      Parses{"Alt+PgDn", "<alt>+<page_down>", "Alt+Page Down"},
                      Parses{"Meta+Option+X", "<alt>+<cmd>+x", "Alt+Cmd+X"},
                      Parses{"win+f5", "<cmd>+<f5>", "Cmd+F5"},
                      Parses{"super+command+1", "<cmd>+1", "Cmd+1"}, Parses{"f12", "<f12>", "F12"},
                      Parses{"F7", "<f7>", "F7"},
                      Parses{"ctrl+print screen", "<ctrl>+<print_screen>", "Ctrl+Print Screen"},
                      Parses{"ctrl+alt+shift+cmd+scroll_lock",
                             "<ctrl>+<alt>+<shift>+<cmd>+<scroll_lock>",
                             "Ctrl+Alt+Shift+Cmd+Scroll Lock"},
                      Parses{"ctrl++/", "<ctrl>+/", "Ctrl+/"},
                      Parses{"ctrl+\xC3\xA9", "<ctrl>+\xC3\xA9", "Ctrl+\xC3\xA9"}));

struct Fails {
    const char* input;
    const char* message;
};

class HotkeyFails : public ::testing::TestWithParam<Fails> {};

// Another exception type is not caught here and fails the test as well.
TEST_P(HotkeyFails, WithTheUsersMessage) {
    const Fails& row = GetParam();
    try {
        (void)parse_hotkey(row.input);
        // Without this a text that parses by mistake would pass, as nothing would be compared.
        ADD_FAILURE() << "parsed: " << row.input;
    } catch (const HotkeyError& error) {
        EXPECT_STREQ(error.what(), row.message);
    }
}

constexpr const char* one_key = "use modifiers plus exactly one key, e.g. Ctrl+Shift+C";
constexpr const char* alone = "add Ctrl, Alt or Shift (only F-keys work alone)";

// Separators alone count as empty. An unknown key is reported before a missing modifier: "f25" has
// none, yet gets the unknown key message. Messages show the key in lower case and without its
// angle brackets, so "<>" leaves ''. The lone byte C3 is only the start of a character and must
// not pass as a key.
INSTANTIATE_TEST_SUITE_P(
    Table, HotkeyFails,
    ::testing::Values(Fails{"", "empty hotkey"}, Fails{" + - ", "empty hotkey"},
                      Fails{"Ctrl+C+V", one_key}, Fails{"Ctrl+Shift", one_key}, Fails{"C", alone},
                      Fails{"page up", alone}, Fails{"f25", "unknown key 'f25'"},
                      Fails{"ctrl+PageUp", "unknown key 'pageup'"},
                      Fails{"ctrl+<>", "unknown key ''"}, Fails{"ctrl+ab", "unknown key 'ab'"},
                      Fails{"ctrl+\x01", "unknown key '\x01'"},
                      Fails{"ctrl+\xC3", "unknown key '\xC3'"}));

} // namespace
} // namespace kestrune
