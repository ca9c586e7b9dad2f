#include "platform/child_process_win.hpp"

#include "platform/wide_text.hpp"

#include <system_error>

namespace kestrune::platform {

namespace {

// Quotes one argument the way the C runtime's command-line parser reads it back:
// backslashes are literal except before a quote, where they must be doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

} // namespace

Handle start_child(const std::vector<std::string>& args, const ChildHandles& handles) {
    std::wstring command_line;
    for (const auto& arg : args) {
        if (!command_line.empty()) {
            command_line += L' ';
        }
        append_quoted(command_line, widen(arg));
    }

    HANDLE inherited[3] = {handles.input, handles.output, handles.error};
    SIZE_T attribute_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::unique_ptr<char[]> attribute_memory(new char[attribute_size]);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.get());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
        fail("cannot prepare the child process");
    }
    struct AttributeListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeListGuard() { DeleteProcThreadAttributeList(list); }
    } attribute_guard{attributes};
    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                              sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = handles.input;
    startup.StartupInfo.hStdOutput = handles.output;
    startup.StartupInfo.hStdError = handles.error;
    startup.lpAttributeList = attributes;

    PROCESS_INFORMATION info{};
    const DWORD flags =
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    // ERROR_INTERNAL_ERROR says the new process died while it was still being
    // set up, before any of the program's own code ran, so starting it again
    // repeats nothing. Wine reports it now and then for a child whose start-up
    // failed on a busy machine.
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags,
                           handles.environment, nullptr, &startup.StartupInfo, &info)) {
            break;
        }
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == attempts) {
            fail("cannot start " + (args.empty() ? std::string() : args.front()));
        }
    }
    CloseHandle(info.hThread);
    return Handle(info.hProcess);
}

} // namespace kestrune::platform
