/*
 * Drives RotatingLogSink through real spdlog loggers on small files in the system temp folder,
 * then calls log_line directly on prepared strings. The sink tests share one arithmetic: a pattern
 * that writes only the message, ten bytes a line and a limit of 30, so the backups show exactly
 * where each rotation fell. The second of them puts two sinks on one path to show that neither
 * goes on writing to a file that has lost its name. The log_line test covers what a single line
 * may contain and how long it may become.
 */
#include "cli/rotating_log_sink.hpp"
#include "files.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <sstream>

namespace kestrune::cli {
namespace {
namespace fs = std::filesystem;
using testing::read_text;

TEST(RotatingLogSink, RotatesBeforeALineWouldReachTheLimitAndKeepsTwoBackups) {
    const fs::path dir = fs::temp_directory_path() / "kestrune-rotation-test";
    fs::remove_all(dir);
    // The logs folder does not exist yet, so the sink has to create it before the first line.
    const fs::path log = dir / "logs" / "helper.log";
    // Lines of exactly 10 bytes; a limit of 30 fits two lines (20 + 10 reaches 30).
    auto sink = std::make_shared<RotatingLogSink>(log, 30, 2);
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
    spdlog::logger logger("rotation-test", sink);
    for (const char* line : {"line-0001", "line-0002", "line-0003", "line-0004", "line-0005",
                             "line-0006", "line-0007"}) {
        logger.info(line);
    }
    EXPECT_EQ(read_text(log), "line-0007\n");
    EXPECT_EQ(read_text(log.string() + ".1"), "line-0005\nline-0006\n");
    EXPECT_EQ(read_text(log.string() + ".2"), "line-0003\nline-0004\n");
    EXPECT_FALSE(fs::exists(log.string() + ".3"));
    fs::remove_all(dir);
}

// Two helpers share one log; each keeps it open between lines. When one
// rotates (or the user deletes the log), the other's next line must go to the
// file under the name, not on into the backup or a deleted file.
TEST(RotatingLogSink, ASharedLogRotatedOrRemovedElsewhereGetsTheNextLineUnderItsName) {
    const fs::path dir = fs::temp_directory_path() / "kestrune-shared-log-test";
    fs::remove_all(dir);
    const fs::path log = dir / "helper.log";
    const auto make = [&](const char* name) {
        // Each logger gets a sink of its own, and so its own open file, as two processes would
        // have.
        auto sink = std::make_shared<RotatingLogSink>(log, 30, 2);
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%v", spdlog::pattern_time_type::local, "\n"));
        return std::make_unique<spdlog::logger>(name, sink);
    };
    const auto first = make("first");
    const auto second = make("second");
    first->info("first-001");
    second->info("secnd-001");
    second->info("secnd-002"); // 30 bytes would be reached: rotates first
    // The file this sink wrote to last is now the .1 backup, so it has to notice the rename and
    // open the log again.
    first->info("first-002");
    EXPECT_EQ(read_text(log.string() + ".1"), "first-001\nsecnd-001\n");
    EXPECT_EQ(read_text(log), "secnd-002\nfirst-002\n");

    fs::remove(log);
    first->info("first-003");
    EXPECT_EQ(read_text(log), "first-003\n");
    fs::remove_all(dir);
}

} // namespace
} // namespace kestrune::cli

namespace kestrune::cli {
namespace {

TEST(LogLine, OutsideTextCannotStartALineOrGrowWithoutBound) {
    struct Case {
        const char* label;
        std::string formatted;
        std::string written;
    };
    // With the limit of 16 used below, 20 x's keep 16, and the ellipsis and the newline come on
    // top. In the last row 15 x's and a two-byte character would make 17 bytes, so the cut falls
    // back to 15.
    const Case cases[] = {
        {"plain line keeps its newline", "a b\n", "a b\n"},
        {"a newline is added when missing", "a", "a\n"},
        {"line breaks inside are escaped", "x\nFORGED\r\n", "x\\nFORGED\\r\n"},
        {"other control characters as hex", std::string("t\tb\x1b[0m\x7f", 8) + "\n",
         "t\\tb\\x1b[0m\\x7f\n"},
        {"UTF-8 passes", "caf\xc3\xa9\n", "caf\xc3\xa9\n"},
        {"cut with an ellipsis", std::string(20, 'x') + "\n",
         std::string(16, 'x') + "\xe2\x80\xa6\n"},
        {"never inside a character", std::string(15, 'x') + "\xc3\xa9\xc3\xa9\n",
         std::string(15, 'x') + "\xe2\x80\xa6\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_line(c.formatted, 16), c.written) << c.label;
    }
}

} // namespace
} // namespace kestrune::cli
