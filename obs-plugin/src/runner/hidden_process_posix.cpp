// Linux and macOS: a child process opens no window of its own, so there is
// nothing to change.
#include "runner/helper_runner.hpp"

#include <QProcess>

namespace kestrune {

QProcess* hiddenProcess(QObject* parent) {
    return new QProcess(parent);
}

} // namespace kestrune
