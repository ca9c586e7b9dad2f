// run_hidden against real child processes: output of both streams, exit
// codes, time-outs that kill, programs that cannot start. The child is a
// small program of ours that does what its arguments say, the same on every
// platform; the cases about signals need a POSIX shell.
#include "environment.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/platform/folders.hpp"
#include "kestrune/platform/text_encoding.hpp"
#include "kestrune/process.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <system_error>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

RunOptions with_timeout(std::chrono::duration<double> limit) {
    RunOptions options;
    options.timeout = limit;
    return options;
}

// The child program with `actions` (see child_program.cpp).
std::vector<std::string> child(std::vector<std::string> actions) {
    actions.insert(actions.begin(), KESTRUNE_TEST_CHILD);
    return actions;
}

TEST(RunHidden, CapturesBothStreamsAndTheExitCode) {
    struct Case {
        const char* label;
        std::vector<std::string> actions;
        int exit_code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"success", {"out", "out", "err", "err"}, 0, "out", "err"},
        {"failure code", {"out", "x", "exit", "3"}, 3, "x", ""},
        {"no output", {}, 0, "", ""},
        {"binary bytes", {"out", "a", "zeros-out", "1", "out", "b"}, 0, std::string("a\0b", 3), ""},
        {"line ends kept", {"out", "a\nb\r\n"}, 0, "a\nb\r\n", ""},
        {"text outside ASCII",
         {"err", "J\u00fcrgen \u30ea\u30d7\u30ec\u30a4"},
         0,
         "",
         "J\u00fcrgen \u30ea\u30d7\u30ec\u30a4"},
        {"standard input is empty", {"echo-input"}, 0, "", ""},
    };
    for (const auto& c : cases) {
        const RunResult run = run_hidden(child(c.actions), with_timeout(30s));
        EXPECT_EQ(run.exit_code, c.exit_code) << c.label;
        EXPECT_EQ(run.out, c.out) << c.label;
        EXPECT_EQ(run.err, c.err) << c.label;
    }
}

TEST(RunHidden, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far more than a pipe holds, written to stderr first: a reader that only
    // drained stdout would hang here until the time-out.
    const RunResult run =
        run_hidden(child({"zeros-err", "3000000", "zeros-out", "2000000", "zeros-err", "1000000"}),
                   with_timeout(60s));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.size(), 2000000u);
    EXPECT_EQ(run.err.size(), 4000000u);
}

TEST(RunHidden, TimeOutKillsTheChild) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run_hidden(child({"sleep", "30000"}), with_timeout(300ms)), TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunHidden, TimeOutAlsoAppliesWhenTheChildClosedItsOutput) {
    EXPECT_THROW(run_hidden(child({"close", "sleep", "30000"}), with_timeout(300ms)), TimeoutError);
}

TEST(RunHidden, TimeOutIsATransportErrorOfKindTimeout) {
    try {
        run_hidden(child({"sleep", "30000"}), with_timeout(100ms));
        FAIL() << "no time-out";
    } catch (const TransportError& error) {
        EXPECT_EQ(kestrune::kind_text(error.kind()), "timeout");
    }
}

TEST(RunHidden, ProgramThatCannotStartIsASystemError) {
    EXPECT_THROW(run_hidden({"/nonexistent/ffmpeg", "-version"}), std::system_error);
    EXPECT_THROW(run_hidden({"kestrune-no-such-program-anywhere"}), std::system_error);
    EXPECT_THROW(run_hidden({}), std::system_error);
}

TEST(RunHidden, BareNamesAreSearchedOnThePath) {
    const std::filesystem::path program = platform::utf8_path(KESTRUNE_TEST_CHILD);
#if defined(_WIN32)
    constexpr char separator = ';';
#else
    constexpr char separator = ':';
#endif
    const std::string path =
        platform::utf8_text(program.parent_path()) + separator + platform::env("PATH").value_or("");
    const testing::ScopedEnv search("PATH", path);
    const RunResult run =
        run_hidden({platform::utf8_text(program.stem()), "out", "found"}, with_timeout(30s));
    EXPECT_EQ(run.out, "found");
}

TEST(RunHidden, CheckTurnsANonZeroExitIntoProcessError) {
    RunOptions options = with_timeout(30s);
    options.check = true;
    try {
        run_hidden(child({"exit", "7"}), options);
        FAIL() << "no ProcessError";
    } catch (const ProcessError& error) {
        EXPECT_EQ(error.exit_code(), 7);
    }
    EXPECT_NO_THROW(run_hidden(child({"exit", "0"}), options));
}

TEST(RunHidden, WithoutCaptureNothingReachesOurStandardOutput) {
    RunOptions options = with_timeout(30s);
    options.capture = false;
    ::testing::internal::CaptureStdout();
    const RunResult run = run_hidden(child({"out", "should-not-appear", "exit", "4"}), options);
    const std::string seen = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(seen.find("should-not-appear"), std::string::npos);
}

#if !defined(_WIN32)
TEST(RunHidden, ChildKilledByASignalGivesMinusTheSignal) {
    const RunResult run = run_hidden({"/bin/sh", "-c", "kill -9 $$"}, with_timeout(30s));
    EXPECT_EQ(run.exit_code, -SIGKILL);
}

TEST(RunHidden, ChildGetsTheDefaultSigpipe) {
    // The helper ignores SIGPIPE for itself; a child must not inherit that.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const RunResult run =
        run_hidden({"/bin/sh", "-c", "grep SigIgn /proc/self/status"}, with_timeout(30s));
    std::signal(SIGPIPE, previous);
    ASSERT_EQ(run.exit_code, 0);
    const auto mask = std::stoull(run.out.substr(run.out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << run.out;
}

TEST(RunHidden, ChildReapedElsewhereIsAFailureNotASuccess) {
    // With SIGCHLD ignored the kernel reaps children itself: how the child
    // ended cannot be learned, and that must not read as exit code 0.
    const auto previous = std::signal(SIGCHLD, SIG_IGN);
    EXPECT_THROW((void)run_hidden({"/bin/sh", "-c", "exit 3"}, with_timeout(30s)),
                 std::system_error);
    std::signal(SIGCHLD, previous);
}
#endif

} // namespace
} // namespace kestrune
