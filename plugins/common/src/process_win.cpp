// run_hidden on Windows: one child process with its output captured, a
// time-out that kills it, and no console window.
#include "kestrune/errors.hpp"
#include "kestrune/platform/win32.hpp"
#include "kestrune/process.hpp"
#include "platform/child_process_win.hpp"
#include "process_outcome.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>

namespace kestrune {

using process_outcome::describe_timeout;
using process_outcome::finish;

namespace {

using platform::Handle;

// Reads a pipe to its end on its own thread (anonymous pipes have no
// overlapped reads, so two pipes are drained by two threads); `done` is set
// when it stops.
void drain(HANDLE pipe, std::string& into, std::atomic<bool>& done) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        into.append(buffer, got);
    }
    done = true;
}

// Stops the reads of a killed child's pipes: a process it started (Wine's
// console host among them) may hold their other ends open long after, and
// the output no longer matters. A read between two calls is caught by the
// next round.
void cancel_reads(std::thread& reader, const std::atomic<bool>& done) {
    while (reader.joinable() && !done) {
        CancelSynchronousIo(static_cast<HANDLE>(pthread_gethandle(reader.native_handle())));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Handle open_null(DWORD access, SECURITY_ATTRIBUTES* inherit) {
    return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, inherit,
                              OPEN_EXISTING, 0, nullptr));
}

} // namespace

RunResult run_hidden(const std::vector<std::string>& args, const RunOptions& options) {
    process_outcome::require_program(args);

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

    Handle process = platform::start_child(
        args, platform::ChildHandles{null_input.get(), out_write.get(), err_write.get()});
    // The parent's copies of the child's ends must go, or the pipes never end.
    out_write.reset();
    err_write.reset();
    null_input.reset();

    RunResult result;
    std::thread out_reader;
    std::thread err_reader;
    std::atomic<bool> out_done{false};
    std::atomic<bool> err_done{false};
    if (options.capture) {
        out_reader = std::thread(drain, out_read.get(), std::ref(result.out), std::ref(out_done));
        err_reader = std::thread(drain, err_read.get(), std::ref(result.err), std::ref(err_done));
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
        cancel_reads(out_reader, out_done);
        cancel_reads(err_reader, err_done);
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
