// How bindings of the "Clip that" hotkey read on the dock and in GetStatus.
#include "hotkey/hotkey_text.hpp"
#include "stand_in_host.hpp"

#include <gtest/gtest.h>

namespace {

using kestrune::altModifier;
using kestrune::commandModifier;
using kestrune::controlModifier;
using kestrune::KeyCombination;
using kestrune::shiftModifier;
using kestrune::testing::StandInHost;

// These numbers mean something only through the names that addKeyboard gives them. 0 is left out
// because the rows below use it for "no key".
constexpr std::int32_t keyC = 33;
constexpr std::int32_t keyF9 = 70;
constexpr std::int32_t keySpace = 12;
constexpr std::int32_t keyOdd = 99;

// Must run before any text is made, since comboText gets the key names from the host.
void addKeyboard(StandInHost& host) {
    host.keyNames = {{keyC, "OBS_KEY_C"},
                     {keyF9, "OBS_KEY_F9"},
                     {keySpace, "OBS_KEY_SPACE"},
                     {keyOdd, "obs_key_odd"}};
}

TEST(ComboText, ModifiersInFixedOrderThenTheKey) {
    StandInHost host;
    addKeyboard(host);
    // Modifiers are bits, so the order in which a row combines them is lost: shift with control
    // still reads "Ctrl+Shift". A row without a key ends with no trailing plus sign.
    const struct {
        KeyCombination combination;
        const char* text;
    } rows[] = {
        {{shiftModifier | controlModifier, keyC}, "Ctrl+Shift+C"},
        {{altModifier, keyF9}, "Alt+F9"},
        {{shiftModifier | controlModifier, keySpace}, "Ctrl+Shift+SPACE"},
        {{commandModifier | altModifier | shiftModifier | controlModifier, keyC},
         "Ctrl+Alt+Shift+Win+C"},
        {{0, keyF9}, "F9"},
        {{controlModifier, 0}, "Ctrl"},
        {{0, keyOdd}, "obs_key_odd"}, // the prefix is dropped only as written
        {{0, 0}, ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(kestrune::comboText(host, row.combination), row.text) << row.text;
    }
}

TEST(CurrentHotkeyText, JoinsEveryNonEmptyBinding) {
    StandInHost host;
    addKeyboard(host);
    EXPECT_EQ(kestrune::currentHotkeyText(host), "");
    // The empty binding in the middle must vanish completely, without leaving a second comma
    // between the other two.
    host.bindings = {{shiftModifier | controlModifier, keyC}, {0, 0}, {0, keyF9}};
    EXPECT_EQ(kestrune::currentHotkeyText(host), "Ctrl+Shift+C, F9");
}

} // namespace
