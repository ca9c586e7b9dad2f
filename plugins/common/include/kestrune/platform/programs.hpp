#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrune::platform {

// The first program called `name` in the folders of PATH, as the system's own
// search would find it: an executable file on POSIX systems; on Windows also
// `name` with each extension of PATHEXT. Nothing when there is no PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

} // namespace kestrune::platform
