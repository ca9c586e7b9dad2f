// run_hidden: one child process with its output captured, a time-out that
// kills it, and (on Windows) no console window.
#include "kestrune/process.hpp"

#include "kestrune/errors.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <memory>
#include <thread>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The program has to declare this itself; run_hidden passes it on so that the child gets the
// parent's environment.
extern char** environ;
#endif

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds to whole seconds: a limit of 2.5 s reads as "3 s" and one of 0.4 s as "0 s".
std::string describe_timeout(const std::string& program, std::chrono::duration<double> limit) {
    return program + " timed out after " + std::to_string(std::lround(limit.count())) + " s";
}

RunResult finish(RunResult result, const std::vector<std::string>& args,
                 const RunOptions& options) {
    if (options.check && result.exit_code != 0) {
        throw ProcessError(result.exit_code,
                           args.front() + " exited with " + std::to_string(result.exit_code));
    }
    return result;
}

} // namespace

#if defined(_WIN32)

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    // The length is passed explicitly, so the size counts no terminator and the string needs no
    // trimming.
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// Quotes one argument the way the C runtime's command-line parser reads it back:
// backslashes are literal except before a quote, where they must be doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument must be quoted as well, or it would vanish from the command line and shift
    // the ones after it.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // Each round takes a run of backslashes together with the character after it, since that
    // character decides how the run is written.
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
            // Two for each backslash, and one more to escape the quote itself: one backslash
            // before a quote is written as three.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

// CreateFileW reports failure as INVALID_HANDLE_VALUE while an empty Handle holds null, so both
// count as nothing to close.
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
    // ReadFile fails once the last write end is closed and the pipe is empty, which is the normal
    // way out of this loop.
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        into.append(buffer, got);
    }
}

Handle open_null(DWORD access, SECURITY_ATTRIBUTES* inherit) {
    return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, inherit,
                              OPEN_EXISTING, 0, nullptr));
}

} // namespace

// Quotes the arguments into one command line, sets up the child's three standard handles and
// starts it. Two threads then drain the pipes while this one waits for the process, and they are
// joined before the result is used.
RunResult run_hidden(const std::vector<std::string>& args, const RunOptions& options) {
    if (args.empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "run_hidden: no program");
    }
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
        // Owned at once, so that a failure to make the second pipe still closes the first.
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
    // This first call is expected to fail; it is made to learn how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::unique_ptr<char[]> attribute_memory(new char[attribute_size]);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.get());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot prepare the child process");
    }
    // Declared after attribute_memory, so it is destroyed first and the list is deleted while its
    // memory still exists.
    struct AttributeListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeListGuard() { DeleteProcThreadAttributeList(list); }
    } attribute_guard{attributes};
    // The list keeps a pointer to the array and not a copy, so the array has to outlive the list.
    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                              sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires; with the plain
    // size the attribute list would not be accepted.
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
    // With no application name, Windows takes the program from the first token of the command
    // line. CreateProcessW may write into that buffer, so it must be mutable. Inheritance has to
    // be TRUE for the handle list to work.
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &startup.StartupInfo, &info)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot start " + args.front());
    }
    Handle process(info.hProcess);
    // Not used further, but the caller of CreateProcessW owns this handle too and has to close it.
    Handle thread(info.hThread);
    // The parent's copies of the child's ends must go, or the pipes never end.
    out_write.reset();
    err_write.reset();
    null_input.reset();

    RunResult result;
    std::thread out_reader;
    std::thread err_reader;
    if (options.capture) {
        // From here the threads own result.out and result.err; nothing else may touch them until
        // join_readers has run.
        out_reader = std::thread(drain, out_read.get(), std::ref(result.out));
        err_reader = std::thread(drain, err_read.get(), std::ref(result.err));
    }
    // Does nothing for threads that were never started, as when capture is off. Destroying a
    // joinable std::thread ends the program, so both the time-out path and the normal path call
    // this.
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
        // INFINITE is 4294967295, so a very long limit is capped one below it and stays a real
        // limit of about 49 days. A limit of 1.5 s gives 1500, and a negative one gives 0.
        wait_ms = ms >= 4294967294.0 ? INFINITE - 1 : static_cast<DWORD>(ms);
    }
    if (WaitForSingleObject(process.get(), wait_ms) == WAIT_TIMEOUT) {
        TerminateProcess(process.get(), 1);
        // TerminateProcess only asks for the end and returns at once, so this waits until the
        // process is gone.
        WaitForSingleObject(process.get(), INFINITE);
        join_readers();
        throw TimeoutError(describe_timeout(args.front(), *options.timeout));
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    // The process has ended, but its last output may still be in the pipes; joining makes the
    // strings complete.
    join_readers();
    // Codes above the int range turn negative: 0xC0000005, an access violation, becomes
    // -1073741819.
    result.exit_code = static_cast<int>(code);
    return finish(std::move(result), args, options);
}

#else // POSIX

namespace {

// Frees the spawn actions however run_hidden is left, including by a throw. Copies are forbidden
// because two of them would destroy the same object.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Owns one descriptor, with -1 for none. make_pipe writes fd directly without closing an old
// value, so it must be given empty objects.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // May be called again without harm: run_hidden closes the write ends early, and the destructor
    // then finds -1.
    void reset() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
};

// Takes the code as an argument because posix_spawn returns its error, while the other calls leave
// theirs in errno.
[[noreturn]] void throw_errno(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

void make_pipe(Fd& read_end, Fd& write_end) {
    int ends[2];
    // Close-on-exec is set as the pipe is made, so a child started by another thread at that
    // moment cannot keep a copy and hold the pipe open.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw_errno(errno, "cannot make a pipe");
    }
    read_end.fd = ends[0];
    write_end.fd = ends[1];
}

// An exit code of 3 gives 3, and a child killed by SIGKILL gives -9, so a death by signal is never
// taken for an exit code from 0 to 255.
int decode_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return -1;
}

// Waits for the child; false when the deadline passed first.
bool reap(pid_t pid, int& status, const std::optional<Clock::time_point>& deadline) {
    for (;;) {
        // Without a deadline this blocks. With one it returns 0 while the child runs, so 0 occurs
        // only when there is a deadline to dereference below.
        const pid_t done = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
        if (done == pid) {
            return true;
        }
        if (done < 0 && errno != EINTR) {
            // ECHILD: someone else reaped it, so how it ended is unknown;
            // never report that as a success.
            throw_errno(errno, "cannot learn how the child process ended");
        }
        if (done == 0) {
            if (Clock::now() >= *deadline) {
                return false;
            }
            // Bounds how late an exit or a passed deadline is noticed, without keeping a core
            // busy.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    // Collects the killed child so that no zombie stays behind; a wait broken off by a signal is
    // repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

// Describes the child's descriptors and signals, spawns it, reads both pipes until they end and
// then reaps it. One deadline covers reading and reaping, and when it passes the child is killed
// before the error is thrown.
RunResult run_hidden(const std::vector<std::string>& args, const RunOptions& options) {
    if (args.empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "run_hidden: no program");
    }
    std::optional<Clock::time_point> deadline;
    if (options.timeout) {
        // Fixed before the spawn, so the time it takes to start the child counts too.
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*options.timeout);
    }

    Fd out_read, out_write, err_read, err_write;
    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.capture) {
        make_pipe(out_read, out_write);
        make_pipe(err_read, err_write);
        // dup2 clears close-on-exec on the copies the child keeps.
        posix_spawn_file_actions_adddup2(&files.actions, out_write.fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&files.actions, err_write.fd, STDERR_FILENO);
    } else {
        // Standard output of a helper carries its event lines: a child never writes there.
        posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    // The helper ignores SIGPIPE; its children get the default dispositions and mask.
    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes.attributes, &empty_mask);
    // Without these flags the two signal sets would be ignored.
    posix_spawnattr_setflags(&attributes.attributes,
                             static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) {
        // The interface wants char* but does not change the strings. The pointers borrow from
        // args, which outlives the call.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    // A bare name such as "git" is looked up in PATH; one with a slash is used as a path.
    const int spawned = args.front().find('/') == std::string::npos
                            ? ::posix_spawnp(&pid, argv[0], &files.actions, &attributes.attributes,
                                             argv.data(), environ)
                            : ::posix_spawn(&pid, argv[0], &files.actions, &attributes.attributes,
                                            argv.data(), environ);
    if (spawned != 0) {
        throw_errno(spawned, "cannot start " + args.front());
    }
    // While this process holds a write end, its own reads would never see the end of the pipe.
    out_write.reset();
    err_write.reset();

    RunResult result;
    if (options.capture) {
        // Both pipes are read as data arrives, so a child that fills one of
        // them while we wait on the other never blocks.
        pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        char buffer[65536];
        int open_pipes = 2;
        while (open_pipes > 0) {
            // Tells poll to wait without limit, for runs without a time-out.
            int wait_ms = -1;
            if (deadline) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) {
                    kill_and_reap(pid);
                    throw TimeoutError(describe_timeout(args.front(), *options.timeout));
                }
                // The cast drops fractions, so 7.9 ms left becomes 7 and then 8; without the added
                // 1, poll could wake early and spin. The cap keeps the value within an int, and
                // the loop simply waits again.
                wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
            }
            const int ready = ::poll(fds, 2, wait_ms);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // The calls in kill_and_reap may overwrite errno.
                const int saved = errno;
                kill_and_reap(pid);
                throw_errno(saved, "cannot read the output of " + args.front());
            }
            for (int i = 0; i < 2; ++i) {
                // A hang-up can arrive without POLLIN, and it still needs a read to collect what
                // is left or to see the end.
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    // Reached at end of file or on a real error; an interrupted read leaves the
                    // pipe open for the next round.
                    fds[i].fd = -1; // poll ignores negative descriptors
                    --open_pipes;
                }
            }
        }
    }
    int status = 0;
    // A child can close its outputs and run on, so the deadline is checked here as well. Without
    // capture this is the only wait.
    if (!reap(pid, status, deadline)) {
        kill_and_reap(pid);
        throw TimeoutError(describe_timeout(args.front(), *options.timeout));
    }
    result.exit_code = decode_status(status);
    return finish(std::move(result), args, options);
}

#endif

} // namespace kestrune
