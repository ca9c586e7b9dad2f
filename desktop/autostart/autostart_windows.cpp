// Windows: the value "Kestrune" under the current user's Run key.
#include "autostart/autostart.hpp"
#include "kestrune/platform/win32.hpp"

#include <stdexcept>
#include <string>

namespace kestrune::autostart {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::runtime_error registry_error(const char* what, LSTATUS status) {
    return std::runtime_error(std::string(what) + " (error " + std::to_string(status) + ")");
}

} // namespace

// Opens the key with write access only, sets or deletes the one value, and throws only after the
// key is closed, so a failure does not leak the handle.
void set_enabled(bool on, const fs::path& exe) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, run_key, 0, KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS) {
        throw registry_error("cannot open the Run key", status);
    }
    const std::wstring name(NAME.begin(), NAME.end());
    if (on) {
        // The quotes keep a path with spaces in one piece: C:\My Apps\k.exe is stored as "C:\My
        // Apps\k.exe" --background.
        const std::wstring value = L"\"" + exe.wstring() + L"\" --background";
        // The registry wants the size in bytes, terminating null included: with 2-byte wchar_t, 20
        // characters give 42.
        status = RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    } else {
        status = RegDeleteValueW(key, name.c_str());
        // Switching off an entry that is already gone counts as success.
        if (status == ERROR_FILE_NOT_FOUND) {
            status = ERROR_SUCCESS;
        }
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        throw registry_error(on ? "cannot write the Run value" : "cannot remove the Run value",
                             status);
    }
}

} // namespace kestrune::autostart
