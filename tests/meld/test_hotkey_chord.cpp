// The listener form every hotkey listener reads, straight from what users
// type through the hotkey grammar, and the texts a listener must refuse.
#include "kestrune/hotkey.hpp"
#include "kestrune/platform/hotkey_listener.hpp"

#include <gtest/gtest.h>

namespace {

using kestrune::platform::HotkeyChord;

// The four flags of the expected chord stand for Ctrl, Alt, Shift and Meta in that order, followed
// by the key's name in lower case.
struct ChordCase {
    const char* typed;
    HotkeyChord expected;
};

class ChordFromTypedText : public ::testing::TestWithParam<ChordCase> {};

// Runs both parsers in a row: parse_hotkey turns the typed text into its listener form, and
// parse_chord must read that form back.
TEST_P(ChordFromTypedText, ListenerFormReadsBack) {
    const auto hotkey = kestrune::parse_hotkey(GetParam().typed);
    EXPECT_EQ(kestrune::platform::parse_chord(hotkey.listener), GetParam().expected)
        << hotkey.listener;
}

// The rows vary case, separators, spaces and modifier order. "Meta+Option+X" sets the second and
// fourth flags, so Option counts as Alt.
INSTANTIATE_TEST_SUITE_P(
    Typed, ChordFromTypedText,
    ::testing::Values(ChordCase{"Ctrl+Alt+C", {true, true, false, false, "c"}},
                      ChordCase{"<ctrl>+<alt>+c", {true, true, false, false, "c"}},
                      ChordCase{"alt-f9", {false, true, false, false, "f9"}},
                      ChordCase{"F12", {false, false, false, false, "f12"}},
                      ChordCase{"ctrl + page up", {true, false, false, false, "page_up"}},
                      ChordCase{"Meta+Option+X", {false, true, false, true, "x"}},
                      ChordCase{"Shift+Ctrl+1", {true, false, true, false, "1"}}));

TEST(Chord, RefusesWhatIsNotOneCombination) {
    // In turn: nothing at all, a modifier without a key, two plain keys, an empty part between two
    // plus signs, and two function keys.
    for (const char* text : {"", "<ctrl>", "<ctrl>+a+b", "<ctrl>++c", "<ctrl>+<f1>+<f2>"}) {
        EXPECT_THROW(kestrune::platform::parse_chord(text), kestrune::platform::HotkeyUnavailable)
            << text;
    }
}

} // namespace
