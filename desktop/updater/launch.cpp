#include "updater/launch.hpp"

#if defined(_WIN32)
#include "kestrune/platform/win32.hpp"

#include <shellapi.h>
#include <string>
#endif

namespace kestrune::updater {

#if defined(_WIN32)

bool launch(const std::filesystem::path& installer) {
    // SILENT_ARGS is plain ASCII, so widening it character by character is exact.
    const std::wstring parameters(SILENT_ARGS.begin(), SILENT_ARGS.end());
    // "runas" shows the elevation prompt; a declined prompt and every other
    // failure come back as a value of 32 or less.
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"runas", installer.c_str(), parameters.c_str(), nullptr, SW_HIDE);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

#else

bool launch(const std::filesystem::path& /*installer*/) {
    throw UnsupportedPlatform("auto-update installs on Windows only");
}

#endif

} // namespace kestrune::updater
