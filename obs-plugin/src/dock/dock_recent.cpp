// The "Recent clips & output folder" section: the newest Shorts as the
// helper's "--recent" run lists them, opened with the desktop's own handler.
#include "dock/kestrune_dock.hpp"
#include "runner/helper_runner.hpp"

#include <QBrush>
#include <QColor>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonObject>
#include <QListWidget>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// A file URL, so spaces, "#", "%" and any other character in a name reach
// the handler as part of the path.
void openLocalPath(const QString& path) {
    (void)QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// The item can't be selected and has no path under Qt::UserRole, which is how openRecentItem tells
// it from a clip. The caller adds it to the list, which then owns it.
QListWidgetItem* placeholderItem() {
    auto* item = new QListWidgetItem(QStringLiteral("No clips yet"));
    item->setFlags(Qt::NoItemFlags);
    item->setForeground(QBrush(QColor(138, 144, 166, 255)));
    return item;
}

} // namespace

// Creates the list and the button but no entries: those arrive with the first "recent" event. The
// height limits make a long list scroll inside its box and not push the rest of the dock down.
void KestruneDock::buildRecentSection(QVBoxLayout* content) {
    QWidget* body = addSection(content, QStringLiteral("Recent clips && output folder"),
                               QStringLiteral("recentSection"), this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(6, 0, 0, 2);
    column->setSpacing(3);
    recentList = new QListWidget(body);
    recentList->setMinimumHeight(60);
    recentList->setMaximumHeight(120);
    openFolderBtn = new QPushButton(QStringLiteral("Open output folder"), body);
    column->addWidget(recentList);
    column->addWidget(openFolderBtn);
}

// Only asks for a run, so the list changes later, when the helper's answer arrives. onRetryEvent
// calls this after a parked clip has finished.
void KestruneDock::refreshRecent() {
    recentRuns.request();
}

// Runs the helper and rebuilds the list from its "recent" event. ended is passed to both closing
// callbacks, so the caller learns that the run is over whichever of them fires.
void KestruneDock::startRecentRun(std::function<void()> ended) {
    (void)kestrune::runHelper(
        this, {QStringLiteral("--recent")},
        [this](const QJsonObject& event) {
            // Other events leave the list alone. Since it is cleared only below, a run that brings
            // no "recent" event keeps the previous clips on show.
            if (event.value(QStringLiteral("event")).toString() != QLatin1String("recent")) {
                return;
            }
            // An event without a folder empties this, and openFolder then does nothing.
            outputFolder = event.value(QStringLiteral("folder")).toString();
            recentList->clear();
            const QJsonArray items = event.value(QStringLiteral("items")).toArray();
            for (const QJsonValue& element : items) {
                const QJsonObject clip = element.toObject();
                const QString path = clip.value(QStringLiteral("path")).toString();
                auto* item = new QListWidgetItem(clip.value(QStringLiteral("name")).toString());
                // The list shows the name, while the full path travels with the item for
                // openRecentItem and as the tooltip. An entry without a path is still listed but
                // opens nothing.
                item->setData(Qt::UserRole, path);
                item->setToolTip(path);
                recentList->addItem(item);
            }
            // Counts the rows and not the event's items, so a missing or empty "items" array ends
            // in the placeholder as well.
            if (recentList->count() == 0) {
                recentList->addItem(placeholderItem());
            }
        },
        [ended](int) { ended(); }, ended);
}

// Opens the folder named by the latest "recent" event, which may not be known yet when the button
// is pressed.
void KestruneDock::openFolder() {
    if (outputFolder.isEmpty()) {
        return;
    }
    openLocalPath(outputFolder);
}

// Expects an item of recentList, never null, because its data is read before any check.
void KestruneDock::openRecentItem(QListWidgetItem* item) {
    const QString path = item->data(Qt::UserRole).toString();
    // The placeholder, or a clip sent without a path.
    if (path.isEmpty()) {
        return;
    }
    openLocalPath(path);
}
