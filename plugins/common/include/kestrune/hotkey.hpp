#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune {

// Hotkey text a user typed that cannot be armed; the message is shown after
// "Hotkey not changed: ".
class HotkeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Both forms of one hotkey: `listener` arms the global listener
// ("<ctrl>+<shift>+c"), `label` is saved and shown ("Ctrl+Shift+C").
struct Hotkey {
    std::string listener;
    std::string label;

    bool operator==(const Hotkey&) const = default;
};

// Modifier words (matched lower-cased) and the modifier each one means.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> MODS{{
    {"ctrl", "ctrl"},
    {"control", "ctrl"},
    {"shift", "shift"},
    {"alt", "alt"},
    {"option", "alt"},
    {"cmd", "cmd"},
    {"win", "cmd"},
    {"super", "cmd"},
    {"command", "cmd"},
    {"meta", "cmd"},
}};

// Keys with a name, in their normalised form; any single printable character
// is a key as well.
inline constexpr std::array<std::string_view, 41> NAMED{
    "up",        "down",        "left",         "right",     "home", "end",   "page_up",
    "page_down", "insert",      "delete",       "backspace", "tab",  "enter", "space",
    "pause",     "scroll_lock", "print_screen", "f1",        "f2",   "f3",    "f4",
    "f5",        "f6",          "f7",           "f8",        "f9",   "f10",   "f11",
    "f12",       "f13",         "f14",          "f15",       "f16",  "f17",   "f18",
    "f19",       "f20",         "f21",          "f22",       "f23",  "f24",
};

// Parses what a user typed ("Ctrl+Shift+C", "alt-f9", "ctrl + page up") into
// both forms. Throws HotkeyError with a message for the user. The label form
// parses back to the same pair.
Hotkey parse_hotkey(std::string_view text);

} // namespace kestrune
