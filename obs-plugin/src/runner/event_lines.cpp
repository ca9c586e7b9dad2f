/*
 * Cuts a growing byte buffer into newline-ended lines. Bytes come in through append, next hands
 * out one line per call, and searched_ marks how far the search got, so waiting bytes are not
 * scanned twice.
 */
#include "runner/event_lines.hpp"

#include <algorithm>

namespace kestrune {

void EventLines::append(const QByteArray& bytes) {
    // Taken lines leave now, in one move, rather than one move per line.
    if (start_ > 0) {
        buffer_.remove(0, start_);
        searched_ -= start_;
        start_ = 0;
    }
    buffer_.append(bytes);
}

EventLines::Next EventLines::next(QByteArray& line) {
    const Size end = buffer_.indexOf('\n', searched_);
    if (end < 0) {
        searched_ = buffer_.size();
        return buffer_.size() - start_ > limit_ ? Next::overlong : Next::none;
    }
    if (end - start_ > limit_) {
        return Next::overlong;
    }
    line = buffer_.mid(start_, end - start_);
    start_ = end + 1;
    searched_ = start_;
    return Next::line;
}

// One byte above the limit leaves space for the newline: with a limit of 10 and 4 bytes waiting, 7
// more fit.
EventLines::Size EventLines::room() const {
    return std::max<Size>(0, limit_ + 1 - (buffer_.size() - start_));
}

} // namespace kestrune
