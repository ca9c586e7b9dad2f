#include "kestrune/platform/host_name.hpp"

#if defined(_WIN32)
#include "kestrune/platform/win32.hpp"

#else
#include <unistd.h>
#endif

namespace kestrune::platform {

std::string host_name() {
    std::string name;
#if defined(_WIN32)
    wchar_t wide[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    if (GetComputerNameW(wide, &length) && length > 0) {
        // The first call only measures the bytes needed; the second fills them in.
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr,
                                              0, nullptr, nullptr);
        name.resize(static_cast<std::size_t>(bytes));
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), name.data(), bytes, nullptr,
                            nullptr);
    }
#else
    char buffer[256] = {};
    // The last byte is held back and stays zero, so a truncated name still ends.
    if (gethostname(buffer, sizeof buffer - 1) == 0) {
        name = buffer;
    }
#endif
    return name.empty() ? std::string("computer") : name;
}

} // namespace kestrune::platform
