// Starting, killing and waiting for a helper child on Windows: CreateProcessW
// with a UTF-16 environment block of its own, its two output streams in
// files, and TerminateProcess for a kill.
#include "helper_environment.hpp"
#include "helper_process.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "kestrune/platform/win32.hpp"
#include "platform/child_process_win.hpp"
#include "platform/wide_text.hpp"

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <memory>
#include <psapi.h>
#include <stdexcept>
#include <system_error>

namespace kestrune::testing {
namespace fs = std::filesystem;

namespace {

using platform::Handle;

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// A file the child writes and the test reads while it runs (and may delete).
Handle open_inherited(const wchar_t* name, DWORD access, DWORD disposition) {
    // TRUE marks the handle as inheritable; without it the child could not use the file as one of
    // its standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE handle =
        CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                    disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail("cannot open " + platform::narrow(name));
    }
    return Handle(handle);
}

std::vector<std::string> our_environment() {
    std::vector<std::string> entries;
    wchar_t* block = GetEnvironmentStringsW();
    // Without a block the list is empty, and the child gets only what helper_environment() sets.
    if (block == nullptr) {
        return entries;
    }
    // The block is a run of NUL-ended strings closed by an empty one: in "A=1\0B=2\0\0" each step
    // moves 4 characters, and the third entry is empty and ends the loop.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        entries.push_back(platform::narrow(entry));
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

// The entries sorted by name without regard to case, as Windows keeps them,
// each ended by a NUL and the whole by one more.
std::wstring environment_block(const std::vector<std::string>& entries) {
    std::vector<std::wstring> wide;
    for (const auto& entry : entries) {
        wide.push_back(platform::widen(entry));
    }
    const auto upper = [](const std::wstring& text) {
        // The search starts at 1 so that "=C:=C:\dir" sorts under "=C:" and not under an empty
        // name.
        std::wstring name = text.substr(0, text.find(L'=', 1));
        std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) {
            return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
        });
        return name;
    };
    std::stable_sort(wide.begin(), wide.end(), [&](const std::wstring& a, const std::wstring& b) {
        return upper(a) < upper(b);
    });
    std::wstring block;
    for (const auto& entry : wide) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

} // namespace

std::string kestrune_binary() {
    return platform::utf8_text(platform::utf8_path(KESTRUNE_BINARY).make_preferred());
}

HelperProcess::HelperProcess(const std::vector<std::string>& args, const HelperEnv& env,
                             const std::string& program) {
    static std::atomic<int> counter{0};
    // The process id and the counter keep the files of several helpers in one home apart: the
    // second helper of process 4120 writes helper-4120-2.out.
    const std::string tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
    // The child's TMP, TEMP and TMPDIR name this folder, so it has to exist before the start.
    // Creating it also creates the home, where the output files go.
    fs::create_directories(env.home / "tmp");
    out_path_ = env.home / ("helper-" + tag + ".out");
    err_path_ = env.home / ("helper-" + tag + ".err");

    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring block = environment_block(helper_environment(env, our_environment()));
    // Reading from NUL gives end of file at once, so the child cannot hang waiting for input from
    // the test's console.
    Handle input = open_inherited(L"NUL", GENERIC_READ, OPEN_EXISTING);
    Handle output = open_inherited(out_path_.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    Handle error = open_inherited(err_path_.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    Handle process = platform::start_child(
        argv, platform::ChildHandles{input.get(), output.get(), error.get(), block.data()});
    pid_ = static_cast<pid_t>(GetProcessId(process.get()));
    // From here this object owns the handle, and the destructor closes it.
    process_ = process.release();
}

HelperProcess::~HelperProcess() {
    if (process_ == nullptr) {
        return;
    }
    // A child nobody waited for is ended here. TerminateProcess only asks for the end, so the wait
    // makes sure the process is gone before the destructor returns.
    if (!exit_) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
}

void HelperProcess::kill(int signal) const {
    // The signal is noted only when the call succeeds. A child that had already ended makes it
    // fail, and wait() then reports the child's own exit code.
    if (TerminateProcess(process_, 128 + static_cast<UINT>(signal))) {
        killed_by_ = signal;
    }
}

int HelperProcess::wait(std::chrono::seconds limit) {
    // The first result is kept, so later calls return the same value at once.
    if (exit_) {
        return *exit_;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (WaitForSingleObject(process_, static_cast<DWORD>(ms)) == WAIT_TIMEOUT) {
        // A child over the limit is killed, and the result is then minus hard_kill. If it ends by
        // itself just before the kill, its own code is reported.
        kill(hard_kill);
        WaitForSingleObject(process_, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    PROCESS_MEMORY_COUNTERS memory{};
    // The counters can still be read after the end because the process handle is open. The peak is
    // in bytes: 5242880 becomes 5120 KiB.
    if (GetProcessMemoryInfo(process_, &memory, sizeof memory)) {
        peak_kib_ = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    }
    // Exit codes above the int range turn negative as well: a crash with 0xC0000005 gives
    // -1073741819.
    exit_ = killed_by_ != 0 ? -killed_by_ : static_cast<int>(code);
    return *exit_;
}

} // namespace kestrune::testing
