#include "temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include "kestrune/platform/random.hpp"
#endif

namespace kestrune::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
#if defined(_WIN32)
    // No mkdtemp: a random name, taken only when create_directory made it.
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const fs::path candidate = base / (prefix + platform::random_hex(6));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
        }
    }
    if (path_.empty()) {
        throw std::runtime_error("cannot make a temporary folder in " + base.string());
    }
#else
    std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make a temporary folder from " + tmpl);
    path_ = tmpl;
#endif
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

} // namespace kestrune::testing
