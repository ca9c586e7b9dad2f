#pragma once

#include <string>

namespace kestrune::platform {

// True for the only URLs we ever hand to the browser: http:// and https://.
bool is_web_url(const std::string& url);

// Opens a web page in the user's default browser without waiting for it
// (xdg-open on Linux, open on macOS, the shell on Windows). Anything that is
// not an http or https URL is refused, so an address from the network can
// never launch a program or open a local file. True when a browser was asked.
bool open_url(const std::string& url);

} // namespace kestrune::platform
