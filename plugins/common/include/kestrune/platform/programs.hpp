#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrune::platform {

// The first program called `name` in the folders of PATH, as the system's own
// search would find it: an executable file on POSIX systems; on Windows also
// `name` with each extension of PATHEXT. Nothing when there is no PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

// One of Windows' own tools ("attrib", "tasklist") by its full path in the
// system folder: started by name, Windows would first take a program of that
// name from the executable's or the working folder. Elsewhere the name itself.
std::filesystem::path system_program(std::string_view name);

} // namespace kestrune::platform
