// Text inside the program, file names included, is UTF-8. On Windows the
// standard library turns a narrow string into a path through the ANSI code
// page (MinGW's libstdc++ even byte by byte) while path::string() gives UTF-8,
// so a name outside ASCII would not survive a round trip: every conversion
// between text and a path goes through these two instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

std::filesystem::path utf8_path(std::string_view text);
std::string utf8_text(const std::filesystem::path& path);

// The program's arguments after its name, as UTF-8: on Windows taken from the
// wide command line, since argv holds them in the ANSI code page.
std::vector<std::string> program_arguments(int argc, char** argv);

} // namespace kestrune::platform
