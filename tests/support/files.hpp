// Small file helpers the tests share.
#pragma once

#include <filesystem>
#include <string>

namespace kestrune::testing {

// The whole file as bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

} // namespace kestrune::testing
