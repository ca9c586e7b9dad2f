#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace kestrune::updater {

// Inno Setup's switches for an unattended run: no wizard, no message boxes,
// no restart, running applications left alone, no start-up prompt.
inline constexpr std::string_view SILENT_ARGS =
    "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCLOSEAPPLICATIONS /SP-";

// The installer only exists for Windows.
class UnsupportedPlatform : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Starts the installer elevated and silently, without waiting for it. True
// when the elevation prompt was accepted and the installer started. Throws
// UnsupportedPlatform anywhere but Windows.
bool launch(const std::filesystem::path& installer);

} // namespace kestrune::updater
