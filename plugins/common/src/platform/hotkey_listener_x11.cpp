// The global hotkey on X11: a passive key grab on the root window. X reports
// Caps Lock and Num Lock as modifiers too, so the same key is also grabbed
// with each of them held; otherwise the hotkey would die while a lock is on.
#include "kestrune/platform/hotkey_listener.hpp"
#include "platform/x11/x11_library.hpp"

#include <X11/keysym.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kestrune::platform {

namespace {

// Tried first by keysym_for, before function keys and single characters.
constexpr std::array<std::pair<std::string_view, KeySym>, 17> named_keys{{
    {"up", XK_Up},
    {"down", XK_Down},
    {"left", XK_Left},
    {"right", XK_Right},
    {"home", XK_Home},
    {"end", XK_End},
    {"page_up", XK_Page_Up},
    {"page_down", XK_Page_Down},
    {"insert", XK_Insert},
    {"delete", XK_Delete},
    {"backspace", XK_BackSpace},
    {"tab", XK_Tab},
    {"enter", XK_Return},
    {"space", XK_space},
    {"pause", XK_Pause},
    {"scroll_lock", XK_Scroll_Lock},
    {"print_screen", XK_Print},
}};

// One UTF-8 character to its code point; 0 when `text` is not exactly one.
unsigned long code_point(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    // The high bits of the first byte give the sequence length; a continuation byte can't lead and
    // gives 0.
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xe  ? 3
                               : (lead >> 3) == 0x1e ? 4
                                                     : 0;
    if (length == 0 || text.size() != length) {
        return 0;
    }
    // Strips the length bits from the lead byte, then adds six bits per following byte: C3 A9
    // gives 3, then 3 * 64 + 0x29 = 0xE9.
    unsigned long point = length == 1 ? lead : lead & (0x7fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        point = (point << 6) | (static_cast<unsigned char>(text[i]) & 0x3fu);
    }
    return point;
}

KeySym keysym_for(const std::string& key) {
    for (const auto& [name, sym] : named_keys) {
        if (key == name) {
            return sym;
        }
    }
    if (key.size() >= 2 && key[0] == 'f') {
        const int number = std::atoi(key.c_str() + 1);
        // Comparing with the rebuilt name refuses what atoi lets through, such as f05 or f5x. A
        // plain f is too short to get here and counts as a letter.
        if (number >= 1 && number <= 24 && key == "f" + std::to_string(number)) {
            return XK_F1 + static_cast<KeySym>(number - 1);
        }
    }
    // Latin-1 keysyms are their code points; the rest of Unicode is offset.
    const unsigned long point = code_point(key);
    if (point >= 0x20 && point < 0x100) {
        return point;
    }
    // The euro sign, 0x20AC, becomes 0x010020AC. Control characters and malformed text, which
    // code_point reports as 0, end as NoSymbol.
    if (point >= 0x100) {
        return 0x01000000ul | point;
    }
    return NoSymbol;
}

// Finds which modifier bit a lock key is bound to, since that depends on the keyboard setup; 0 if
// it has no key or no binding.
unsigned modifier_mask(const x11::Library& x, Display* display, KeySym lock_key) {
    const KeyCode code = x.keysym_to_keycode(display, lock_key);
    if (code == 0) {
        return 0;
    }
    XModifierKeymap* map = x.get_modifier_mapping(display);
    unsigned mask = 0;
    // The map has eight rows of max_keypermod key codes, one row per modifier. A match in row 4
    // gives 1 << 4 = 16, which is Mod2Mask.
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[modifier * map->max_keypermod + i] == code) {
                mask = 1u << modifier;
                break;
            }
        }
    }
    x.free_modifiermap(map);
    return mask;
}

// X reports a refused grab asynchronously through the process-wide error
// handler; grabs are serialised so the handler knows whose grab failed.
std::mutex grab_mutex;
// Read and written only while grab_mutex is held.
bool grab_refused = false;

int note_grab_error(Display* /*display*/, XErrorEvent* event) {
    if (event->error_code == BadAccess) {
        grab_refused = true;
    }
    return 0;
}

// Owns one X connection, one grab and one thread. The constructor finishes the grab before it
// starts the thread, so a refusal reaches the caller as an exception; after that the thread reads
// the events until stop() wakes it through the pipe. Connection and pipe are released only once
// the thread has ended.
class X11Listener final : public HotkeyListener {
  public:
    X11Listener(const x11::Library& x, const HotkeyChord& chord, std::string label,
                OnPress on_press)
        : x_(x), on_press_(std::move(on_press)) {
        const char* name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0') {
            throw HotkeyUnavailable("no X display (DISPLAY is not set)");
        }
        display_ = x_.open_display(name);
        if (display_ == nullptr) {
            throw HotkeyUnavailable("cannot open X display " + std::string(name));
        }
        // The destructor doesn't run when a constructor throws, so a partial set-up is released
        // here.
        try {
            grab(chord, label);
            if (pipe(wake_.data()) != 0) {
                throw HotkeyUnavailable("cannot make the listener's wake-up pipe");
            }
        } catch (...) {
            release();
            throw;
        }
        thread_ = std::thread([this] { run(); });
    }

    ~X11Listener() override { stop(); }

    // May be called repeatedly, and the destructor calls it too; the work is done once. The join
    // comes before release() because the thread still uses the display and the pipe.
    void stop() noexcept override {
        std::call_once(stopped_, [this] {
            if (thread_.joinable()) {
                const char byte = 0;
                [[maybe_unused]] const auto written = write(wake_[1], &byte, 1);
                thread_.join();
            }
            release();
        });
    }

  private:
    void grab(const HotkeyChord& chord, const std::string& label) {
        const KeySym sym = keysym_for(chord.key);
        // The grab works on key codes, so a symbol that the current keyboard layout lacks can't be
        // grabbed.
        keycode_ = sym == NoSymbol ? 0 : x_.keysym_to_keycode(display_, sym);
        if (keycode_ == 0) {
            throw HotkeyUnavailable("the keyboard has no key for " + label);
        }
        modifiers_ = (chord.ctrl ? ControlMask : 0u) | (chord.alt ? Mod1Mask : 0u) |
                     (chord.shift ? ShiftMask : 0u) | (chord.cmd ? Mod4Mask : 0u);
        const unsigned num_lock = modifier_mask(x_, display_, XK_Num_Lock);
        // A grab matches the exact modifier state. For ctrl (4) with Caps Lock (2) and Num Lock on
        // 16, the grabs are for 4, 6, 20 and 22. Without a Num Lock binding two pairs coincide.
        locks_ = {0u, LockMask, num_lock, LockMask | num_lock};
        root_ = x_.default_root_window(display_);

        const std::lock_guard lock(grab_mutex);
        // Lets errors of earlier requests reach the previous handler, so they aren't taken for a
        // refused grab.
        x_.sync(display_, False);
        grab_refused = false;
        const auto previous = x_.set_error_handler(note_grab_error);
        for (const unsigned extra : locks_) {
            x_.grab_key(display_, keycode_, modifiers_ | extra, root_, True, GrabModeAsync,
                        GrabModeAsync);
        }
        // Waits until the server has answered every grab; without it a refusal could arrive after
        // the handler was put back.
        x_.sync(display_, False);
        x_.set_error_handler(previous);
        // Set before the check, because some of the four grabs may have succeeded and release()
        // must undo them.
        grabbed_ = true;
        if (grab_refused) {
            throw HotkeyUnavailable(label + " is already taken by another program");
        }
        // Held-down keys then repeat as presses only, so one press is one call.
        Bool supported = False;
        detect_repeat_ = x_.set_detectable_auto_repeat(display_, True, &supported) && supported;
        x_.flush(display_);
    }

    void run() {
        const int x_fd = x_.connection_number(display_);
        bool down = false;
        for (;;) {
            // Xlib may already have read events into its own queue, where poll on the socket can't
            // see them, so the queue is emptied before waiting.
            while (x_.pending(display_) > 0) {
                XEvent event;
                x_.next_event(display_, &event);
                if (event.type == KeyRelease && event.xkey.keycode == keycode_) {
                    down = false;
                } else if (event.type == KeyPress && event.xkey.keycode == keycode_) {
                    // With detectable repeat, a held key sends press, press, press, release, and
                    // down lets only the first through. Without it, each press event counts.
                    if (!(detect_repeat_ && down)) {
                        press();
                    }
                    down = true;
                }
            }
            // No timeout: the thread sleeps until X sends something or stop() writes its byte.
            std::array<pollfd, 2> fds{{{x_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}}};
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Any event on the pipe means stop; an error or hang-up on the socket means the
            // display is gone.
            if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0) {
                return;
            }
        }
    }

    // Runs on the listener thread, so a slow handler delays later presses and stop() waits for it.
    void press() const {
        try {
            on_press_();
        } catch (...) {
            // A failing handler must not take the hotkey down with it.
        }
    }

    // Serves both a failed constructor and stop(), so it copes with any part being absent.
    // Resetting the pointer and descriptors makes a second call harmless.
    void release() noexcept {
        if (display_ != nullptr) {
            if (grabbed_) {
                for (const unsigned extra : locks_) {
                    x_.ungrab_key(display_, keycode_, modifiers_ | extra, root_);
                }
            }
            x_.close_display(display_);
            display_ = nullptr;
        }
        for (int& fd : wake_) {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
    }

    // Held by reference, so the library must outlive the listener.
    const x11::Library& x_;
    OnPress on_press_;
    Display* display_ = nullptr;
    Window root_ = 0;
    KeyCode keycode_ = 0;
    unsigned modifiers_ = 0;
    std::array<unsigned, 4> locks_{};
    bool grabbed_ = false;
    bool detect_repeat_ = false;
    // Read end first, write end second; -1 marks one that isn't open.
    std::array<int, 2> wake_{-1, -1};
    std::thread thread_;
    std::once_flag stopped_;
};

} // namespace

std::unique_ptr<HotkeyListener> listen_hotkey(std::string_view listener_form,
                                              HotkeyListener::OnPress on_press) {
    // Parsed before libX11 is looked up, so a malformed hotkey is reported even where the library
    // is absent.
    const HotkeyChord chord = parse_chord(listener_form);
    const x11::Library* x = x11::library();
    if (x == nullptr) {
        throw HotkeyUnavailable("libX11 is not installed");
    }
    return std::make_unique<X11Listener>(*x, chord, std::string(listener_form),
                                         std::move(on_press));
}

} // namespace kestrune::platform
