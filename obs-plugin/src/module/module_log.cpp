#include "module/module_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <util/base.h>

namespace kestrune {

void moduleLog(int level, const char* format, ...) {
    // The prefix goes into the format, so the caller's arguments still fill
    // the caller's placeholders.
    const int length = std::snprintf(nullptr, 0, "[%s] %s", "kestrune", format);
    if (length < 0) {
        return;
    }
    std::string prefixed(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(prefixed.data(), prefixed.size(), "[%s] %s", "kestrune", format);
    va_list args;
    va_start(args, format);
    blogva(level, prefixed.c_str(), args);
    va_end(args);
}

} // namespace kestrune
