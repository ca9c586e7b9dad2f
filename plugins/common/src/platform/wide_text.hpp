// UTF-8 to and from Windows' UTF-16, for the Windows sources of the platform layer.
#pragma once

#if defined(_WIN32)
#include <string>
#include <string_view>

namespace kestrune::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

} // namespace kestrune::platform
#endif
