/*
 * Answers whether windows can be shown, without starting Qt to find out. display_available() makes
 * the decision and asks its questions only through the functions in DisplayProbe, which
 * system_display_probe() fills with the real environment, X server and file system. On Windows and
 * macOS the answer is fixed; elsewhere a platform list in QT_QPA_PLATFORM decides alone, and
 * without one a Wayland socket or an answering X server is enough.
 */
#include "app/display_check.hpp"

#include "kestrune/platform/folders.hpp"
#include "kestrune/platform/shared_library.hpp"

#include <system_error>

namespace kestrune::app {

namespace fs = std::filesystem;

#if !defined(_WIN32) && !defined(__APPLE__)
namespace {

// Without DISPLAY the X server is not asked, so libxcb is not loaded either.
bool x_answers(const DisplayProbe& probe) {
    const auto display = probe.env("DISPLAY");
    return display && probe.x_server_answers(*display);
}

bool wayland_answers(const DisplayProbe& probe) {
    const auto name = probe.env("WAYLAND_DISPLAY");
    if (!name) {
        return false;
    }
    // An absolute name is used as it is; a relative one lies under the runtime directory:
    // "wayland-0" with "/run/user/1000" gives "/run/user/1000/wayland-0". Only the socket's
    // existence is checked, nothing connects to it.
    const fs::path socket(*name);
    if (socket.is_absolute()) {
        return probe.socket_exists(socket);
    }
    const auto runtime = probe.env("XDG_RUNTIME_DIR");
    return runtime && probe.socket_exists(fs::path(*runtime) / socket);
}

// libxcb, loaded only here and only for the tray: the helper never needs it.
bool xcb_connects(const std::string& display) {
    struct Connection;
    using Connect = Connection* (*)(const char*, int*);
    using HasError = int (*)(Connection*);
    using Disconnect = void (*)(Connection*);
    // Static, so the library is loaded on the first call and stays loaded for later ones.
    static const platform::SharedLibrary xcb("libxcb.so.1");
    Connect connect = nullptr;
    HasError has_error = nullptr;
    Disconnect disconnect = nullptr;
    if (!xcb.loaded() || !xcb.resolve("xcb_connect", connect) ||
        !xcb.resolve("xcb_connection_has_error", has_error) ||
        !xcb.resolve("xcb_disconnect", disconnect)) {
        // Cannot ask: leave the verdict to Qt.
        return true;
    }
    // xcb_connect reports failure through an error state on the object it returns, not through
    // null, so has_error must be asked. A failed connection still has to be disconnected to free
    // it.
    Connection* connection = connect(display.c_str(), nullptr);
    const bool answers = connection != nullptr && has_error(connection) == 0;
    if (connection != nullptr) {
        disconnect(connection);
    }
    return answers;
}

} // namespace
#endif

DisplayProbe system_display_probe() {
    DisplayProbe probe;
    probe.env = [](const char* name) { return platform::env(name); };
#if defined(_WIN32) || defined(__APPLE__)
    probe.x_server_answers = [](const std::string&) { return true; };
#else
    probe.x_server_answers = xcb_connects;
#endif
    probe.socket_exists = [](const fs::path& socket) {
        std::error_code error;
        // The error_code overload turns a failure, such as an unreadable directory, into false
        // instead of an exception.
        return fs::exists(socket, error);
    };
    return probe;
}

bool display_available(const DisplayProbe& probe) {
#if defined(_WIN32) || defined(__APPLE__)
    (void)probe;
    return true;
#else
    if (const auto chosen = probe.env("QT_QPA_PLATFORM")) {
        // "xcb", "wayland;xcb", "offscreen:fontengine=…": Qt tries them in order.
        std::size_t start = 0;
        // "wayland;xcb" gives "wayland" from 0 to 7, then "xcb" from 8 to the end. Equality is
        // allowed because a trailing ";" puts start at the size, where substr still works and
        // yields an empty name that is skipped.
        while (start <= chosen->size()) {
            const std::size_t end = chosen->find(';', start);
            std::string name = chosen->substr(start, end - start);
            // Drops the plugin's arguments; a name without a colon is kept whole.
            name = name.substr(0, name.find(':'));
            if (name == "xcb") {
                if (x_answers(probe)) {
                    return true;
                }
            } else if (name.rfind("wayland", 0) == 0) {
                if (wayland_answers(probe)) {
                    return true;
                }
            } else if (!name.empty()) {
                return true; // offscreen, vnc, eglfs…: no display server needed
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        // A list was given but nothing in it can work: the default check below is not tried, since
        // Qt would keep to the list as well.
        return false;
    }
    return wayland_answers(probe) || x_answers(probe);
#endif
}

} // namespace kestrune::app
