/*
 * Opens a shared library by name at run time and looks up its symbols. A failed open leaves a null
 * handle instead of throwing, and each later lookup then gives null.
 */
#include "kestrune/platform/shared_library.hpp"

#if defined(_WIN32)
#include "kestrune/platform/win32.hpp"

#else
#include <dlfcn.h>
#endif

namespace kestrune::platform {

SharedLibrary::SharedLibrary(const std::string& name, Binding binding) {
#if defined(_WIN32)
    (void)binding; // Windows binds imports while it loads
    handle_ = reinterpret_cast<void*>(LoadLibraryA(name.c_str()));
#else
    // RTLD_NOW makes an unresolved function fail the open instead of its first call.
    handle_ =
        dlopen(name.c_str(), (binding == Binding::at_load ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
#endif
}

void* SharedLibrary::address(const char* name) const {
    if (handle_ == nullptr) {
        return nullptr;
    }
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

} // namespace kestrune::platform
