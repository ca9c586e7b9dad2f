/*
 * Checks a hotkey as a user typed it and rewrites it in two forms: one for the key listener and
 * one to show. parse_hotkey() splits the text, cleans each piece, separates modifiers from the
 * key, and then builds both forms in one fixed modifier order. "shift+ctrl+c" thus becomes
 * "<ctrl>+<shift>+c" and "Ctrl+Shift+C". Text that breaks a rule throws HotkeyError with a message
 * worded for the user.
 */
#include "kestrune/hotkey.hpp"

#include "kestrune/ascii.hpp"
#include "kestrune/utf8.hpp"

#include <algorithm>
#include <vector>

namespace kestrune {
namespace {

// The order modifiers take in both forms, with their label words.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> modifier_order{{
    {"ctrl", "Ctrl"},
    {"alt", "Alt"},
    {"shift", "Shift"},
    {"cmd", "Cmd"},
}};

// The search resumes after the inserted text, so a replacement that contains `from` cannot loop
// for ever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Lower case comes first so that "PgUp" meets the "pgup" rule, and spaces become underscores so
// that "Page Up" and "PgUp" both end as "page_up".
std::string normalise_piece(std::string_view raw) {
    std::string piece = ascii_lower(std::string(ascii_trim(raw)));
    std::replace(piece.begin(), piece.end(), ' ', '_');
    replace_all(piece, "pgup", "page_up");
    replace_all(piece, "pgdn", "page_down");
    return piece;
}

// Takes off the brackets of the listener form, so "<ctrl>" is read like "ctrl".
std::string strip_angles(const std::string& piece) {
    const auto first = piece.find_first_not_of("<>");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = piece.find_last_not_of("<>");
    return piece.substr(first, last - first + 1);
}

// Printable here: visible ASCII, or one well-formed UTF-8 code point above
// Latin-1's controls and no-break space, leaving out the invisible format and
// separator characters a user cannot mean as a key.
bool single_printable(std::string_view key) {
    // A lone byte outside ASCII fails here whether char is signed or not: it is either negative or
    // above 0x7f.
    if (key.size() == 1) {
        return key[0] > 0x20 && key[0] < 0x7f;
    }
    if (key.empty()) {
        return false;
    }
    const utf8::Sequence sequence = utf8::decode(key, 0);
    // The one sequence must span the whole key, so two characters, or a letter followed by a
    // combining mark, are refused.
    if (!sequence.valid || sequence.length != key.size()) {
        return false;
    }
    const char32_t code = sequence.code_point;
    const bool invisible = code <= 0xa0 || (code >= 0x2000 && code <= 0x200f) || code == 0x2028 ||
                           code == 0x2029 || code == 0xfeff;
    return !invisible;
}

bool is_named(std::string_view key) {
    return std::find(NAMED.begin(), NAMED.end(), key) != NAMED.end();
}

// The size test keeps the plain letter "f" out, for which all_of would be true on an empty range.
// The number has no upper bound here; parse_hotkey() also requires the key to be in NAMED.
bool is_f_key(std::string_view key) {
    return key.size() > 1 && key[0] == 'f' &&
           std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "page_up" becomes "Page Up" and "f5" becomes "F5".
std::string named_label(std::string_view key) {
    std::string label;
    bool word_start = true;
    for (char c : key) {
        if (c == '_') {
            label += ' ';
            word_start = true;
        } else {
            label += word_start ? ascii_upper(c) : c;
            word_start = false;
        }
    }
    return label;
}

} // namespace

Hotkey parse_hotkey(std::string_view text) {
    std::string joined(text);
    // A hyphen separates just as a plus does, so neither character can itself be the key.
    std::replace(joined.begin(), joined.end(), '-', '+');

    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The bound is inclusive so that the piece after the last plus is handled too. Doubled or
    // trailing separators yield empty pieces, which are dropped: "ctrl++c" reads as "ctrl+c".
    while (start <= joined.size()) {
        const auto plus = std::min(joined.find('+', start), joined.size());
        std::string piece = normalise_piece(std::string_view(joined).substr(start, plus - start));
        if (!piece.empty()) {
            pieces.push_back(std::move(piece));
        }
        start = plus + 1;
    }
    if (pieces.empty()) {
        throw HotkeyError("empty hotkey");
    }

    // One flag per modifier makes repeats harmless and forgets the typed order; the output loop
    // below restores the fixed one.
    std::array<bool, modifier_order.size()> held{};
    std::vector<std::string> keys;
    for (const std::string& raw : pieces) {
        std::string piece = strip_angles(raw);
        const auto mod = std::find_if(MODS.begin(), MODS.end(),
                                      [&](const auto& entry) { return entry.first == piece; });
        if (mod == MODS.end()) {
            keys.push_back(std::move(piece));
            continue;
        }
        for (std::size_t i = 0; i < modifier_order.size(); ++i) {
            if (modifier_order[i].first == mod->second) {
                held[i] = true;
            }
        }
    }
    // Modifiers alone leave no key and "ctrl+a+b" leaves two; both are refused.
    if (keys.size() != 1) {
        throw HotkeyError("use modifiers plus exactly one key, e.g. Ctrl+Shift+C");
    }
    const std::string& key = keys.front();
    const bool named = is_named(key);
    if (!named && !single_printable(key)) {
        throw HotkeyError("unknown key '" + key + "'");
    }
    const bool any_modifier = std::find(held.begin(), held.end(), true) != held.end();
    // Any held modifier is enough, Shift included. Without one, "f5" passes while "a" and other
    // named keys do not.
    if (!any_modifier && !(named && is_f_key(key))) {
        throw HotkeyError("add Ctrl, Alt or Shift (only F-keys work alone)");
    }

    Hotkey out;
    for (std::size_t i = 0; i < modifier_order.size(); ++i) {
        if (held[i]) {
            out.listener += "<" + std::string(modifier_order[i].first) + ">+";
            out.label += std::string(modifier_order[i].second) + "+";
        }
    }
    // Named keys take brackets in the listener form, as modifiers do, while a printable key stands
    // bare: "<ctrl>+<f5>" but "<ctrl>+c".
    if (named) {
        out.listener += "<" + key + ">";
        out.label += named_label(key);
    } else {
        out.listener += key;
        // Only a one-byte key is put in upper case; a longer UTF-8 key such as "é" is shown as it
        // was typed.
        out.label += key.size() == 1 ? std::string(1, ascii_upper(key[0])) : key;
    }
    return out;
}

} // namespace kestrune
