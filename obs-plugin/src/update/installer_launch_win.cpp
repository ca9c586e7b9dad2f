// Windows: the installer goes through the shell with the "runas" verb, which
// shows the admin prompt, and its process handle is polled, never waited on.
#include "kestrune/platform/win32.hpp"
#include "update/installer_launch.hpp"

#include <QDir>
#include <shellapi.h>
#include <string>

namespace kestrune {
namespace {

// Inno Setup's switches for an unattended run: no wizard, no message boxes,
// no restart, running applications left alone, no start-up prompt.
const wchar_t* const silentArgs =
    L"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCLOSEAPPLICATIONS /SP-";

// Keep the process handle, finish the call before returning (the prompt is
// answered by then), and let the shell show no error dialogs of its own.
constexpr ULONG launchMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
static_assert(launchMask == 0x540);
static_assert(sizeof(void*) != 8 || sizeof(SHELLEXECUTEINFOW) == 112);

class ShellInstallerLauncher final : public InstallerLauncher {
  public:
    InstallerStart startElevated(const QString& path) override {
        const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = launchMask;
        info.hwnd = nullptr;
        info.lpVerb = L"runas";
        info.lpFile = file.c_str();
        info.lpParameters = silentArgs;
        info.lpDirectory = nullptr;
        info.nShow = SW_HIDE;
        if (ShellExecuteExW(&info) != FALSE && info.hProcess != nullptr) {
            return {InstallerStart::Outcome::started, info.hProcess, 0};
        }
        const DWORD error = GetLastError();
        if (error == static_cast<DWORD>(ERROR_CANCELLED)) {
            return {InstallerStart::Outcome::declined, nullptr, error};
        }
        return {InstallerStart::Outcome::failed, nullptr, error};
    }

    std::optional<int> exitCode(void* process) override {
        if (WaitForSingleObject(static_cast<HANDLE>(process), 0) ==
            static_cast<DWORD>(WAIT_TIMEOUT)) {
            return std::nullopt;
        }
        // Ended, or the wait itself failed: either way it is over.
        DWORD code = 1;
        if (GetExitCodeProcess(static_cast<HANDLE>(process), &code) == FALSE) {
            code = 1;
        }
        return static_cast<int>(code);
    }

    void release(void* process) override { CloseHandle(static_cast<HANDLE>(process)); }
};

} // namespace

std::unique_ptr<InstallerLauncher> platformInstallerLauncher() {
    return std::make_unique<ShellInstallerLauncher>();
}

} // namespace kestrune
