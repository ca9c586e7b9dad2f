// The account row and the account slots. The status run starts now; reading
// its "status" event and linking a device come with the account work.
#include "dock/kestrune_dock.hpp"
#include "runner/helper_runner.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

void KestruneDock::buildAccountRow(QVBoxLayout* content) {
    auto* row = new QHBoxLayout();
    row->setSpacing(4);
    accountLabel = new QLabel(QStringLiteral("Not connected"), this);
    accountLabel->setWordWrap(true);
    // Logins come from the service: plain text only.
    accountLabel->setTextFormat(Qt::PlainText);
    connectBtn = new QPushButton(QStringLiteral("Connect account"), this);
    row->addWidget(accountLabel, 1);
    row->addWidget(connectBtn, 0);
    content->addLayout(row);
}

void KestruneDock::refreshStatus() {
    // No event handler yet: the run only refreshes what the helper keeps.
    (void)kestrune::runHelper(this, {QStringLiteral("--status")}, {}, {});
}

void KestruneDock::connectAccount() {
    // Device linking from the dock is not built yet.
}
