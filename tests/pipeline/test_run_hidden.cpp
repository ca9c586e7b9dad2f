// run_hidden against real child processes: output of both streams, exit
// codes, time-outs that kill, programs that cannot start.
#include "kestrune/errors.hpp"
#include "kestrune/process.hpp"

#include <chrono>
#include <csignal>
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

TEST(RunHidden, CapturesBothStreamsAndTheExitCode) {
    struct Case {
        const char* label;
        std::string script;
        int exit_code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"success", "printf out; printf err >&2", 0, "out", "err"},
        {"failure code", "printf x; exit 3", 3, "x", ""},
        {"killed by a signal", "kill -9 $$", -SIGKILL, "", ""},
        {"no output", "true", 0, "", ""},
        {"binary bytes", "printf 'a\\000b'", 0, std::string("a\0b", 3), ""},
        {"standard input is empty", "cat", 0, "", ""},
    };
    for (const auto& c : cases) {
        const RunResult run = run_hidden({"/bin/sh", "-c", c.script}, with_timeout(30s));
        EXPECT_EQ(run.exit_code, c.exit_code) << c.label;
        EXPECT_EQ(run.out, c.out) << c.label;
        EXPECT_EQ(run.err, c.err) << c.label;
    }
}

TEST(RunHidden, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far more than a pipe holds, written to stderr first: a reader that only
    // drained stdout would hang here until the time-out.
    const RunResult run = run_hidden({"/bin/sh", "-c",
                                      "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; "
                                      "head -c 1000000 /dev/zero >&2"},
                                     with_timeout(60s));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.size(), 2000000u);
    EXPECT_EQ(run.err.size(), 4000000u);
}

TEST(RunHidden, TimeOutKillsTheChild) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run_hidden({"/bin/sh", "-c", "exec sleep 30"}, with_timeout(300ms)), TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunHidden, TimeOutAlsoAppliesWhenTheChildClosedItsOutput) {
    EXPECT_THROW(run_hidden({"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}, with_timeout(300ms)),
                 TimeoutError);
}

TEST(RunHidden, TimeOutIsATransportErrorOfKindTimeout) {
    try {
        run_hidden({"/bin/sh", "-c", "exec sleep 30"}, with_timeout(100ms));
        FAIL() << "no time-out";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), "timeout");
    }
}

TEST(RunHidden, ProgramThatCannotStartIsASystemError) {
    EXPECT_THROW(run_hidden({"/nonexistent/ffmpeg", "-version"}), std::system_error);
    EXPECT_THROW(run_hidden({"kestrune-no-such-program-anywhere"}), std::system_error);
    EXPECT_THROW(run_hidden({}), std::system_error);
}

TEST(RunHidden, BareNamesAreSearchedOnThePath) {
    const RunResult run = run_hidden({"sh", "-c", "echo found"}, with_timeout(30s));
    EXPECT_EQ(run.out, "found\n");
}

TEST(RunHidden, CheckTurnsANonZeroExitIntoProcessError) {
    RunOptions options = with_timeout(30s);
    options.check = true;
    try {
        run_hidden({"/bin/sh", "-c", "exit 7"}, options);
        FAIL() << "no ProcessError";
    } catch (const ProcessError& error) {
        EXPECT_EQ(error.exit_code(), 7);
    }
    EXPECT_NO_THROW(run_hidden({"/bin/sh", "-c", "exit 0"}, options));
}

TEST(RunHidden, WithoutCaptureNothingReachesOurStandardOutput) {
    RunOptions options = with_timeout(30s);
    options.capture = false;
    testing::internal::CaptureStdout();
    const RunResult run = run_hidden({"/bin/sh", "-c", "echo should-not-appear; exit 4"}, options);
    const std::string seen = testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(seen.find("should-not-appear"), std::string::npos);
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

} // namespace
} // namespace kestrune

namespace kestrune {
namespace {

TEST(RunHidden, ChildReapedElsewhereIsAFailureNotASuccess) {
    // With SIGCHLD ignored the kernel reaps children itself: how the child
    // ended cannot be learned, and that must not read as exit code 0.
    const auto previous = std::signal(SIGCHLD, SIG_IGN);
    EXPECT_THROW((void)run_hidden({"/bin/sh", "-c", "exit 3"}, with_timeout(30s)),
                 std::system_error);
    std::signal(SIGCHLD, previous);
}

} // namespace
} // namespace kestrune
