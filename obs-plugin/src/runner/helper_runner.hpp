// Runs the Kestrune helper executable, once per operation, and hands its
// event lines to the caller. The module's only way to reach the service.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>

class KestruneDock;
class QObject;
class QProcess;

namespace kestrune {

class ObsHost;

using HelperEvent = std::function<void(const QJsonObject&)>;
using HelperFinished = std::function<void(int exitCode)>;
// Told instead of `onFinished` when a run never gets going (the helper is
// missing or could not be started), so callers release what the run held.
// Always queued on the dock: it runs after runHelper has returned.
using HelperNotRun = std::function<void()>;

// The executable to run: KESTRUNE_HELPER, else the module's data file
// "helper/Kestrune" ("helper/Kestrune.exe" on Windows), else the per-user
// install folder. Not checked to exist.
QString helperPath(const ObsHost& host);

// A process that starts its child without a window.
QProcess* hiddenProcess(QObject* parent);

// Starts the helper with `arguments`. Every JSON object line goes to
// `onEvent`, a bounded batch per turn of the event loop; `onFinished` gets
// the exit code once the process has ended and its last line was handed
// over. A helper with a line over 1 MiB, too much unread output or past its
// operation's deadline is ended and reported like a crash (`onFinished` too).
// Gives null, after telling the user, when the helper file does not exist.
// A run that never starts calls `onNotRun` (once) and neither of the others.
QProcess* runHelper(KestruneDock* dock, const QStringList& arguments, HelperEvent onEvent,
                    HelperFinished onFinished, HelperNotRun onNotRun = {});

// Ends every helper run of `dock` before the dock goes: no handler of those
// runs is called any more, and each helper still running is asked to end,
// then killed, so none outlives OBS. Waits at most about two seconds in all.
void endHelpers(KestruneDock* dock);

} // namespace kestrune
