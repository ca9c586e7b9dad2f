#include "kestrune/platform/folders.hpp"

#include "kestrune/platform/text_encoding.hpp"

#include <cstdlib>

#if defined(_WIN32)
#include "kestrune/platform/win32.hpp"
#include "platform/wide_text.hpp"

#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <pwd.h>
#include <unistd.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace kestrune::platform {

std::optional<std::string> env(const char* name) {
#if defined(_WIN32)
    // The narrow environment is in the ANSI code page; the wide one is whole.
    const wchar_t* value = _wgetenv(widen(name).c_str());
    if (value == nullptr || *value == L'\0') {
        return std::nullopt;
    }
    return narrow(value);
#else
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
#endif
}

std::filesystem::path home_dir() {
#if defined(_WIN32)
    // A HOME that a Unix-like shell set for its own programs is not the
    // Windows profile, where the user's folders are.
    for (const char* name : {"USERPROFILE", "HOME"}) {
#else
    for (const char* name : {"HOME", "USERPROFILE"}) {
#endif
        if (auto home = env(name)) {
            return utf8_path(*home);
        }
    }
#if !defined(_WIN32)
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
#endif
    return std::filesystem::current_path();
}

std::filesystem::path config_base() {
#if defined(_WIN32)
    if (auto appdata = env("APPDATA")) {
        return utf8_path(*appdata);
    }
    return home_dir();
#elif defined(__APPLE__)
    return home_dir() / "Library" / "Application Support";
#else
    if (auto xdg = env("XDG_CONFIG_HOME")) {
        return utf8_path(*xdg);
    }
    return home_dir() / ".config";
#endif
}

std::filesystem::path executable_dir() {
#if defined(_WIN32)
    wchar_t buffer[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    return std::filesystem::path(std::wstring(buffer, length)).parent_path();
#elif defined(__APPLE__)
    char buffer[4096];
    uint32_t size = sizeof buffer;
    if (_NSGetExecutablePath(buffer, &size) == 0) {
        return std::filesystem::weakly_canonical(buffer).parent_path();
    }
    return std::filesystem::current_path();
#else
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : self.parent_path();
#endif
}

} // namespace kestrune::platform
