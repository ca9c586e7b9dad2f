// One line in OBS's log, prefixed "[kestrune] ".
#pragma once

#if defined(__GNUC__)
#define KESTRUNE_PRINTF_FORMAT(f, a) __attribute__((__format__(__printf__, f, a)))
#else
#define KESTRUNE_PRINTF_FORMAT(f, a)
#endif

namespace kestrune {

void moduleLog(int level, const char* format, ...) KESTRUNE_PRINTF_FORMAT(2, 3);

} // namespace kestrune
