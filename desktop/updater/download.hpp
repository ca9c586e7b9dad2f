#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrune::updater {

// The published digest is missing or malformed, or the downloaded file does
// not match it. Nothing may be installed after this.
class ShaMismatch : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The installer URL is neither "https://" nor "file:".
class RefusedUrl : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Called with each whole percent of the download from 1, rising, each at most
// once; 0 is the caller's to report before it starts.
using ProgressFn = std::function<void(int percent)>;

// Downloads `url` into "Kestrune-Setup.exe" in `folder` (default: a new
// temporary "kestrune-update-..." folder), checking its SHA-256 against
// `sha256` (64 lower-case hex digits) as it streams. Gives the installer's
// path. A transfer failure leaves the ".part" file behind; a mismatch removes it.
std::filesystem::path download_verified(const std::string& url, const std::string& sha256,
                                        const std::optional<std::filesystem::path>& folder = {},
                                        const ProgressFn& progress = {});

} // namespace kestrune::updater
