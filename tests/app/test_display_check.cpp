// Whether the tray may start Qt at all: the environment of a session, an X
// server that answers or not, a Wayland socket that exists or not.
#include "app/display_check.hpp"
#include "test_names.hpp"

#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <set>

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;

// A row describes a pretend machine and the verdict expected for it. The test wraps the row in a
// DisplayProbe of three callbacks and passes that to display_available, so the probe's answers
// come from the table and not from the desktop the tests run on.
struct DisplayCase {
    const char* label;
    std::map<std::string, std::string> env;
    std::set<std::string> x_servers; // display names an X server answers on
    // Full paths, because the lookup compares the whole string: "wayland-0" in "/run/user/1000" is
    // listed as "/run/user/1000/wayland-0".
    std::set<std::string> sockets;   // Wayland sockets that exist
    bool available;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DisplayCase. Without it, a failing row would be printed as raw bytes.
void PrintTo(const DisplayCase& row, std::ostream* out) {
    *out << row.label;
}

class DisplayAvailable : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayAvailable, OnlyWhenQtCanShowWindows) {
    const DisplayCase& row = GetParam();
    DisplayProbe probe;
    // The callbacks hold row by reference, which works because the probe is used only inside this
    // test body, while the parameter is alive.
    probe.env = [&row](const char* name) -> std::optional<std::string> {
        const auto it = row.env.find(name);
        // A variable set to "" is reported as unset. In "empty_display" the row even lists a
        // server under the name "", yet the probe returns nullopt for DISPLAY and the verdict must
        // be false.
        if (it == row.env.end() || it->second.empty()) {
            return std::nullopt;
        }
        return it->second;
    };
    probe.x_server_answers = [&row](const std::string& display) {
        return row.x_servers.contains(display);
    };
    probe.socket_exists = [&row](const fs::path& socket) {
        return row.sockets.contains(socket.string());
    };
    EXPECT_EQ(display_available(probe), row.available);
}

// The last two rows differ only in the platform list: with a server answering on ":0" and no
// Wayland socket, "wayland;xcb" is available through its second choice, while "wayland" alone is
// not.
INSTANTIATE_TEST_SUITE_P(
    Table, DisplayAvailable,
    ::testing::Values(
        DisplayCase{"nothing_at_all", {}, {}, {}, false},
        DisplayCase{"x_server_answers", {{"DISPLAY", ":0"}}, {":0"}, {}, true},
        // DISPLAY left over from a session that has ended (ssh, a stopped Xvfb).
        DisplayCase{"x_server_gone", {{"DISPLAY", ":7"}}, {":0"}, {}, false},
        DisplayCase{"empty_display", {{"DISPLAY", ""}}, {""}, {}, false},
        DisplayCase{"wayland_socket",
                    {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
                    {},
                    {"/run/user/1000/wayland-0"},
                    true},
        DisplayCase{"wayland_socket_missing",
                    {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
                    {},
                    {},
                    false},
        DisplayCase{"wayland_absolute_socket",
                    {{"WAYLAND_DISPLAY", "/tmp/compositor"}},
                    {},
                    {"/tmp/compositor"},
                    true},
        DisplayCase{
            "wayland_without_runtime_dir", {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, {}, false},
        DisplayCase{"xwayland_beside_a_missing_socket",
                    {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}},
                    {":1"},
                    {},
                    true},
        // A platform chosen for Qt is the only one Qt tries.
        DisplayCase{"qt_offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, {}, {}, true},
        DisplayCase{"qt_vnc_with_options", {{"QT_QPA_PLATFORM", "vnc:size=800x600"}}, {}, {}, true},
        DisplayCase{"qt_xcb_without_x",
                    {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "/tmp/compositor"}},
                    {},
                    {"/tmp/compositor"},
                    false},
        DisplayCase{"qt_wayland_then_xcb",
                    {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":0"}},
                    {":0"},
                    {},
                    true},
        DisplayCase{"qt_wayland_only_without_socket",
                    {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}},
                    {":0"},
                    {},
                    false}),
    kestrune::testing::RowLabel{});

} // namespace
} // namespace kestrune::app
