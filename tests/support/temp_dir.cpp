#include "temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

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

#if defined(_WIN32)
namespace {

// Removes what it can below `dir`, then `dir`; true when it is gone. A file
// that another process still holds open stays "delete pending" and keeps its
// folder, and remove_all of MinGW's library then loops without end.
bool remove_tree(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            remove_tree(it->path());
        } else {
            fs::remove(it->path(), ec);
        }
    }
    fs::remove(dir, ec);
    return !fs::exists(dir, ec);
}

} // namespace
#endif

TempDir::~TempDir() {
#if defined(_WIN32)
    // Wine's console host of a helper that has ended may hold the helper's
    // output files a while longer: try for a few seconds, then leave the folder.
    for (int attempt = 0; attempt < 50 && !remove_tree(path_); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
#else
    std::error_code ec;
    fs::remove_all(path_, ec);
#endif
}

} // namespace kestrune::testing
