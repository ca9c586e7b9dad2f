// The in-dock update: checking, downloading and running the installer come
// with the update work.
#include "dock/kestrune_dock.hpp"

void KestruneDock::checkUpdate() {
    // Updates are not checked yet.
}

void KestruneDock::installUpdate() {
    // Updates are not downloaded yet.
}

void KestruneDock::runInstaller(QString path) {
    // No installer is run yet.
    (void)path;
}

void KestruneDock::installerFinished(int exitCode) {
    // No installer is run yet.
    (void)exitCode;
}

void KestruneDock::pollInstaller() {
    // No installer is run yet.
}
