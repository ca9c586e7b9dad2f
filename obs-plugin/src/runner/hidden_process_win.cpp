// Windows: the helper is a windowed program; keep its console from flashing up.
#include "kestrune/platform/win32.hpp"
#include "runner/helper_runner.hpp"

#include <QProcess>

namespace kestrune {

QProcess* hiddenProcess(QObject* parent) {
    auto* process = new QProcess(parent);
    process->setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        args->flags |= CREATE_NO_WINDOW;
        args->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
        args->startupInfo->wShowWindow = SW_HIDE;
    });
    return process;
}

} // namespace kestrune
