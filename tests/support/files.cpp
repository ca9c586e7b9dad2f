/*
 * Copies a file's stream buffer into a string in binary mode, keeping line endings untouched.
 */
#include "files.hpp"

#include <fstream>
#include <sstream>

namespace kestrune::testing {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace kestrune::testing
