// parse_hotkey on arbitrary text: it either gives a pair whose label parses
// back to the same pair, or refuses with one of the user-facing messages.
#include "kestrune/hotkey.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using kestrune::HotkeyError;
using kestrune::parse_hotkey;

namespace {

// Aborting makes libFuzzer treat the run as a crash and keep the input that caused it.
[[noreturn]] void broken(const char* what, const std::string& input) {
    std::fprintf(stderr, "%s for input [%s]\n", what, input.c_str());
    std::abort();
}

bool known_message(const std::string& message) {
    // Three messages are fixed texts. The one about an unknown key goes on with the key itself, so
    // only its beginning is compared.
    return message == "empty hotkey" ||
           message == "use modifiers plus exactly one key, e.g. Ctrl+Shift+C" ||
           message == "add Ctrl, Alt or Shift (only F-keys work alone)" ||
           message.rfind("unknown key '", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built with the explicit size, so zero bytes inside the input reach the parser.
    const std::string input(reinterpret_cast<const char*>(data), size);
    try {
        const auto hotkey = parse_hotkey(input);
        if (hotkey.label.find_first_of("<>-") != std::string::npos) {
            broken("label holds a separator or bracket", input);
        }
        // Compares the whole pair, so a label that parses to another listener form fails too.
        if (parse_hotkey(hotkey.label) != hotkey) {
            broken("label does not parse back to the same pair", input);
        }
        if (parse_hotkey(hotkey.listener) != hotkey) {
            broken("listener form does not parse back to the same pair", input);
        }
    } catch (const HotkeyError& error) {
        // Only HotkeyError is an accepted refusal; another exception leaves this function and ends
        // the run as a crash.
        if (!known_message(error.what())) {
            broken("unexpected message", input);
        }
    }
    return 0;
}
