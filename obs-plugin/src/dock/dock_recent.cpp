// The "Recent clips & output folder" section. Listing clips and opening files
// come with the recent-clips work.
#include "dock/kestrune_dock.hpp"

#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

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

void KestruneDock::refreshRecent() {
    // The recent-clips list is not fetched yet.
}

void KestruneDock::openFolder() {
    // The output folder is not opened yet.
}

void KestruneDock::openRecentItem(QListWidgetItem* item) {
    // Opening a clip from the list is not built yet.
    (void)item;
}
