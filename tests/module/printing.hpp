// Qt strings in test failures print as their text, not as bytes.
#pragma once

#include <QString>
#include <ostream>

// Found by argument lookup, so it sits in QString's namespace.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
