// Linux and macOS: the add-on's installer is a Windows program, so the dock
// cannot install an update here (KESTRUNE_UPDATE_RUNNER still can).
#include "update/installer_launch.hpp"

namespace kestrune {
namespace {

class NoInstallerLauncher final : public InstallerLauncher {
  public:
    InstallerStart startElevated(const QString& /*path*/) override { return {}; }
    std::optional<int> exitCode(void* /*process*/) override { return 1; }
    void release(void* /*process*/) override {}
    bool canInstall() const override { return false; }
};

} // namespace

std::unique_ptr<InstallerLauncher> platformInstallerLauncher() {
    return std::make_unique<NoInstallerLauncher>();
}

} // namespace kestrune
