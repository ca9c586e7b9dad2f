// Splits a helper's standard output into lines. Each byte is searched for a
// newline once, however the output arrives, and no line may grow past a
// limit: a helper that never ends its line cannot fill OBS's memory.
#pragma once

#include <QByteArray>

namespace kestrune {

class EventLines {
  public:
    // Qt 5 counts bytes in int, Qt 6 in qsizetype.
    using Size = decltype(QByteArray().size());
    enum class Next { line, none, overlong };

    // `limit`: the most bytes one line may hold, its newline not counted.
    explicit EventLines(Size limit) : limit_(limit) {}

    // Adds output; takes only what follows the last complete line taken.
    void append(const QByteArray& bytes);

    // The next complete line, without its newline, into `line`; `none` while
    // the rest is still unended, `overlong` once it is longer than the limit.
    Next next(QByteArray& line);

    // What the pending, unended line may still take before it is overlong.
    Size room() const;
    // True while bytes that were never searched wait in the buffer.
    bool unsearched() const { return searched_ < buffer_.size(); }

  private:
    QByteArray buffer_;
    Size start_ = 0;    // where the first line not taken begins
    Size searched_ = 0; // bytes before this hold no newline after start_
    Size limit_;
};

} // namespace kestrune
