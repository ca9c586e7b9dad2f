// The listener form is what parse_hotkey writes for listeners; every
// platform's listener reads it through this one function.
#include "kestrune/platform/hotkey_listener.hpp"

#include <algorithm>

namespace kestrune::platform {

namespace {

// A lone < or > is too short to count as a bracket pair and stays as it is; <> becomes an empty
// name, which parse_chord refuses.
std::string_view unbracket(std::string_view piece, bool& bracketed) {
    bracketed = piece.size() >= 2 && piece.front() == '<' && piece.back() == '>';
    return bracketed ? piece.substr(1, piece.size() - 2) : piece;
}

} // namespace

// Splits at each plus sign: <ctrl>+<shift>+a sets ctrl and shift and gives the key a. Modifiers
// may come in any order, but exactly one key is required.
HotkeyChord parse_chord(std::string_view listener_form) {
    HotkeyChord chord;
    bool have_key = false;
    std::size_t start = 0;
    // start may equal the size, so a trailing plus sign or empty input yields an empty piece and
    // throws.
    while (start <= listener_form.size()) {
        const std::size_t end = std::min(listener_form.find('+', start), listener_form.size());
        bool bracketed = false;
        const std::string_view name =
            unbracket(listener_form.substr(start, end - start), bracketed);
        start = end + 1;
        if (name.empty()) {
            throw HotkeyUnavailable("cannot read hotkey '" + std::string(listener_form) + "'");
        }
        bool* modifier = nullptr;
        // Only bracketed names can be modifiers: a bare ctrl is taken as the key, and <f5> becomes
        // the key f5.
        if (bracketed) {
            modifier = name == "ctrl"    ? &chord.ctrl
                       : name == "alt"   ? &chord.alt
                       : name == "shift" ? &chord.shift
                       : name == "cmd"   ? &chord.cmd
                                         : nullptr;
        }
        if (modifier != nullptr) {
            *modifier = true;
            continue;
        }
        if (have_key) {
            throw HotkeyUnavailable("hotkey '" + std::string(listener_form) +
                                    "' has more than one key");
        }
        have_key = true;
        chord.key = std::string(name);
    }
    if (!have_key) {
        throw HotkeyUnavailable("hotkey '" + std::string(listener_form) + "' has no key");
    }
    return chord;
}

} // namespace kestrune::platform
