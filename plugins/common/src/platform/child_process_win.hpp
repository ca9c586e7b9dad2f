// Starting a Windows child process, for the Windows sources that start one.
#pragma once

#if defined(_WIN32)
#include "kestrune/platform/win32.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kestrune::platform {

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The standard handles a child gets (each inheritable), and its environment:
// a UTF-16 block ("NAME=value" entries, each ended by a NUL, then one more
// NUL), or ours when null.
struct ChildHandles {
    HANDLE input;
    HANDLE output;
    HANDLE error;
    wchar_t* environment = nullptr;
};

// Starts `args` (UTF-8; the first is the program, found as CreateProcess
// finds it) without a console window. The child inherits exactly the three
// handles, so a process started at the same moment by another thread does
// not hold them too. The process handle; throws std::system_error.
Handle start_child(const std::vector<std::string>& args, const ChildHandles& handles);

} // namespace kestrune::platform
#endif
