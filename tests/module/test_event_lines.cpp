// Splitting a helper's output into lines, as it arrives in pieces of any
// size, and the limit on one line.
#include "runner/event_lines.hpp"

#include <QByteArray>
#include <QList>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kestrune::EventLines;

struct Taken {
    std::vector<std::string> lines;
    bool overlong = false;
};

// Feeds `pieces` in order and takes every line after each piece.
Taken split(const std::vector<std::string>& pieces, EventLines::Size limit) {
    EventLines lines(limit);
    Taken taken;
    for (const std::string& piece : pieces) {
        lines.append(QByteArray::fromStdString(piece));
        QByteArray line;
        for (auto next = lines.next(line); next != EventLines::Next::none;
             next = lines.next(line)) {
            if (next == EventLines::Next::overlong) {
                taken.overlong = true;
                return taken;
            }
            taken.lines.push_back(line.toStdString());
        }
    }
    return taken;
}

TEST(EventLines, SplitsWhateverThePieces) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        bool overlong;
    } cases[] = {
        {"two lines in one piece", {"ab\ncd\n"}, {"ab", "cd"}, false},
        {"a line over three pieces comes once", {"a", "b", "c\n"}, {"abc"}, false},
        {"the rest waits for its newline", {"ab\nc", "d", "\n"}, {"ab", "cd"}, false},
        {"an unended last line is not taken", {"ab\ncd"}, {"ab"}, false},
        {"empty lines are lines", {"\n\nx\n"}, {"", "", "x"}, false},
        {"a line of exactly the limit", {"12345678\n"}, {"12345678"}, false},
        {"one byte over the limit, ended", {"ok\n123456789\n"}, {"ok"}, true},
        {"over the limit and never ended", {"ok\n12345", "6789"}, {"ok"}, true},
        {"the limit counts one line, not the buffer",
         {"1234\n5678\n", "1234\n"},
         {"1234", "5678", "1234"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Taken taken = split(c.pieces, 8);
        EXPECT_EQ(taken.lines, c.lines);
        EXPECT_EQ(taken.overlong, c.overlong);
    }
}

// What a reader may still hand over before the pending line is overlong: the
// limit plus the one byte that shows it.
TEST(EventLines, RoomIsWhatThePendingLineMayStillTake) {
    EventLines lines(8);
    EXPECT_EQ(lines.room(), 9);
    lines.append("ab\ncde");
    QByteArray line;
    ASSERT_EQ(lines.next(line), EventLines::Next::line);
    ASSERT_EQ(lines.next(line), EventLines::Next::none);
    EXPECT_EQ(lines.room(), 6);
    lines.append("fghij");
    EXPECT_EQ(lines.room(), 1);
    EXPECT_EQ(lines.next(line), EventLines::Next::none);
    lines.append("k");
    EXPECT_EQ(lines.room(), 0);
    EXPECT_EQ(lines.next(line), EventLines::Next::overlong);
}

} // namespace
