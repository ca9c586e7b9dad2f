#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrune::platform {

// The global hotkey cannot be armed here: no display, no listener for this
// platform, a key the keyboard lacks, or a combination another program holds.
// The message says which, for "global hotkey unavailable (...)".
class HotkeyUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One combination in the listener form ("<ctrl>+<alt>+c", "<shift>+<f9>"):
// modifiers in angle brackets, then a single character or a named key in
// angle brackets, joined with "+".
struct HotkeyChord {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool cmd = false;
    std::string key; // a single character (UTF-8) or a named key such as "page_up"

    bool operator==(const HotkeyChord&) const = default;
};

// Reads the listener form. Throws HotkeyUnavailable for text it cannot read
// (no key, two keys, an unknown modifier).
HotkeyChord parse_chord(std::string_view listener_form);

// A global hotkey held while the object lives; destroying it (or stop())
// releases the key. Presses are reported on the listener's own thread, one
// call per press (held-down key repeats do not count).
class HotkeyListener {
  public:
    using OnPress = std::function<void()>;

    HotkeyListener() = default;
    HotkeyListener(const HotkeyListener&) = delete;
    HotkeyListener& operator=(const HotkeyListener&) = delete;
    virtual ~HotkeyListener() = default;

    // Releases the key and ends the listener thread; safe to call twice.
    virtual void stop() noexcept = 0;
};

// Arms the platform's listener for `listener_form`. Throws HotkeyUnavailable
// when it cannot; the caller carries on without a hotkey.
std::unique_ptr<HotkeyListener> listen_hotkey(std::string_view listener_form,
                                              HotkeyListener::OnPress on_press);

} // namespace kestrune::platform
