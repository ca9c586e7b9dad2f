// A careless Windows parent: starts the program named after the mode with a
// standard output that is missing ("none") or a pipe whose reading end is
// already closed ("dead-pipe"), waits, and exits with the program's code.
//
//   kestrune_stdout_parent MODE PROGRAM [ARG...]
#include "kestrune/platform/win32.hpp"

#include <shellapi.h>
#include <string>

namespace {

std::wstring quoted(const wchar_t* arg) {
    return L"\"" + std::wstring(arg) + L"\"";
}

} // namespace

int main() {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr || count < 3) {
        return 100;
    }
    const std::wstring mode = args[1];
    std::wstring line = quoted(args[2]);
    for (int i = 3; i < count; ++i) {
        line += L" " + quoted(args[i]);
    }

    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE output = nullptr;
    if (mode == L"dead-pipe") {
        HANDLE reader = nullptr;
        if (!CreatePipe(&reader, &output, &inherited, 0)) {
            return 101;
        }
        CloseHandle(reader);
    } else if (mode != L"none") {
        return 102;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &child)) {
        return 103;
    }
    if (output != nullptr) {
        CloseHandle(output);
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 104;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    LocalFree(args);
    return static_cast<int>(code);
}
