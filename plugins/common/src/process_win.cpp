// run_hidden on Windows: one child process with its output captured, a
// time-out that kills it, and no console window.
#include "kestrune/errors.hpp"
#include "kestrune/process.hpp"
#include "platform/win32.hpp"
#include "process_outcome.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace kestrune {

using process_outcome::describe_timeout;
using process_outcome::finish;

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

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

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Reads a pipe to its end on its own thread (anonymous pipes have no
// overlapped reads, so two pipes are drained by two threads).
void drain(HANDLE pipe, std::string& into) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        into.append(buffer, got);
    }
}

Handle open_null(DWORD access, SECURITY_ATTRIBUTES* inherit) {
    return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, inherit,
                              OPEN_EXISTING, 0, nullptr));
}

} // namespace

RunResult run_hidden(const std::vector<std::string>& args, const RunOptions& options) {
    process_outcome::require_program(args);
    std::wstring command_line;
    for (const auto& arg : args) {
        if (!command_line.empty()) {
            command_line += L' ';
        }
        append_quoted(command_line, widen(arg));
    }

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (options.capture) {
        HANDLE r = nullptr;
        HANDLE w = nullptr;
        if (!CreatePipe(&r, &w, &inherit, 0)) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "cannot make a pipe");
        }
        out_read.reset(r);
        out_write.reset(w);
        if (!CreatePipe(&r, &w, &inherit, 0)) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "cannot make a pipe");
        }
        err_read.reset(r);
        err_write.reset(w);
        // Only the child's ends are inherited.
        SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    } else {
        out_write = open_null(GENERIC_WRITE, &inherit);
        err_write = open_null(GENERIC_WRITE, &inherit);
    }
    Handle null_input = open_null(GENERIC_READ, &inherit);

    // Hand the child exactly these three handles, so that a process started
    // at the same moment by another thread does not inherit our pipe ends.
    HANDLE inherited[3] = {null_input.get(), out_write.get(), err_write.get()};
    SIZE_T attribute_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::unique_ptr<char[]> attribute_memory(new char[attribute_size]);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.get());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot prepare the child process");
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
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = attributes;

    PROCESS_INFORMATION info{};
    const DWORD flags =
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &startup.StartupInfo, &info)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot start " + args.front());
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    // The parent's copies of the child's ends must go, or the pipes never end.
    out_write.reset();
    err_write.reset();
    null_input.reset();

    RunResult result;
    std::thread out_reader;
    std::thread err_reader;
    if (options.capture) {
        out_reader = std::thread(drain, out_read.get(), std::ref(result.out));
        err_reader = std::thread(drain, err_read.get(), std::ref(result.err));
    }
    auto join_readers = [&] {
        if (out_reader.joinable()) {
            out_reader.join();
        }
        if (err_reader.joinable()) {
            err_reader.join();
        }
    };

    DWORD wait_ms = INFINITE;
    if (options.timeout) {
        const double ms = std::max(0.0, options.timeout->count() * 1000.0);
        wait_ms = ms >= 4294967294.0 ? INFINITE - 1 : static_cast<DWORD>(ms);
    }
    if (WaitForSingleObject(process.get(), wait_ms) == WAIT_TIMEOUT) {
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        join_readers();
        throw TimeoutError(describe_timeout(args.front(), *options.timeout));
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    join_readers();
    result.exit_code = static_cast<int>(code);
    return finish(std::move(result), args, options);
}

} // namespace kestrune
