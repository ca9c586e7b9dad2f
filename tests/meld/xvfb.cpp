/*
 * Starts an X server as a child process, learns its display number from its output, and sends key
 * presses to that display through short-lived xdotool processes.
 */
#include "xvfb.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace meldtest {

Xvfb::Xvfb() {
    // -displayfd 1: the display number arrives as a line of its own once the
    // server accepts clients.
    server_ = std::make_unique<Child>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
    // Only a line made up entirely of digits counts, so other server messages are passed over. The
    // line "3" becomes the display ":3".
    const auto number = server_->wait_line(
        [](const std::string& line) {
            return !line.empty() && std::all_of(line.begin(), line.end(),
                                                [](unsigned char c) { return std::isdigit(c); });
        },
        std::chrono::seconds(30));
    if (!number) {
        throw std::runtime_error("Xvfb did not start:\n" + server_->output());
    }
    display_ = ":" + *number;
}

void Xvfb::press(const std::string& keys) const {
    Child xdotool({"xdotool", "key", keys}, {{"DISPLAY", display_}});
    const auto code = xdotool.wait_exit(std::chrono::seconds(30));
    if (code != 0) {
        throw std::runtime_error("xdotool key " + keys + " failed:\n" + xdotool.output());
    }
}

} // namespace meldtest
