// The account row: whether this computer is linked (the helper's "--status"),
// and linking it through the browser page the helper's "--link" names.
#include "dock/choices.hpp"
#include "dock/kestrune_dock.hpp"
#include "dock/row_or_column.hpp"
#include "runner/helper_runner.hpp"

#include <QComboBox>
#include <QDesktopServices>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Keeps the dock's linked state in step with the helper and runs the browser linking. A status
// request leads to a "--status" run, whose "status" event sets the shared linked flag and then
// refreshes the choice boxes, chat settings, Replay Buffer and clip button. Linking runs the
// helper with "--link", shows its progress events, and asks for the status again when that run
// ends. The linked flag changes only through the status event, not through the linking events.
QString text(const QJsonObject& event, const char* key) {
    return event.value(QString::fromUtf8(key)).toString();
}

bool flag(const QJsonObject& event, const char* key) {
    return event.value(QString::fromUtf8(key)).toBool();
}

// Only a web page: an address from the service never starts another handler
// (file:, custom schemes) on this computer.
bool isWebPage(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QStringLiteral("https") || scheme == QStringLiteral("http"));
}

} // namespace

void KestruneDock::buildAccountRow(QVBoxLayout* content) {
    // Created without a parent; content takes ownership in addLayout below.
    auto* row = new kestrune::RowOrColumnLayout();
    row->setSpacing(4);
    accountLabel = new QLabel(QStringLiteral("Not connected"), this);
    accountLabel->setObjectName(QStringLiteral("accountLabel"));
    accountLabel->setWordWrap(true);
    // Logins come from the service: plain text only.
    accountLabel->setTextFormat(Qt::PlainText);
    accountLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connectBtn = new QPushButton(QStringLiteral("Connect account"), this);
    connectBtn->setObjectName(QStringLiteral("connectBtn"));
    row->addWidget(accountLabel);
    row->addWidget(connectBtn);
    content->addLayout(row);
}

void KestruneDock::refreshStatus() {
    statusRuns.request();
}

// Exactly one of the two endings reports back through ended: the helper exited, whatever its code,
// or it never started.
void KestruneDock::startStatusRun(std::function<void()> ended) {
    (void)kestrune::runHelper(
        this, {QStringLiteral("--status")},
        [this](const QJsonObject& event) { onStatusEvent(event); }, [ended](int) { ended(); },
        ended);
}

void KestruneDock::onStatusEvent(const QJsonObject& event) {
    if (text(event, "event") != QStringLiteral("status")) {
        return;
    }
    // A missing or non-boolean member reads as false, so such an event shows the account as not
    // connected.
    linked = flag(event, "linked");
    connectBtn->setVisible(!linked);
    if (linked) {
        // Clips parked before (another OBS session, the service away) get
        // their turn once linked, and again when the service is back.
        const bool offline = flag(event, "offline");
        // Retries on the first online status, then only when the previous linked status was
        // offline. With both flags false at first, online, offline, online, online retries on the
        // first and third.
        if (!offline && (serviceOffline || !retriedOnceLinked)) {
            retriedOnceLinked = true;
            retryParked();
        }
        // Stored after the test above, which needs the previous value to notice the service coming
        // back.
        serviceOffline = offline;
        accountLabel->setText(QStringLiteral("Connected as @") + text(event, "login") +
                              (flag(event, "offline") ? QStringLiteral(" (offline)") : QString()));
        // A user's saved choice wins over the account's default.
        const auto preferred = [&event](const QString& saved, const char* key) {
            // If the account names no default either, fillChoices gets an empty string and tries
            // to keep the box's current key.
            return saved.isEmpty() ? text(event, key) : saved;
        };
        // An empty list from the service leaves the box as it is.
        fillChoices(layout, kestrune::jsonStringList(event.value(QStringLiteral("layouts"))),
                    preferred(savedLayout, "layout"));
        fillChoices(style, kestrune::jsonStringList(event.value(QStringLiteral("styles"))),
                    preferred(savedStyle, "style"));
        fillChoices(font, kestrune::jsonStringList(event.value(QStringLiteral("fonts"))),
                    preferred(savedFont, "font"));
        // Must follow the fills: they clear the boxes, and with them the added "None" entry and
        // the font faces.
        decorateChoices();
        loadChat();
        if (obsHost.replayBufferActive()) {
            showReady();
        } else {
            ensureReplayBuffer();
        }
    } else {
        accountLabel->setText(text(event, "error") == QStringLiteral("revoked")
                                  ? QStringLiteral("This device was revoked. Connect again.")
                                  : QStringLiteral("Not connected"));
        setStatus(
            QStringLiteral("Not connected. Click Connect account (one click in your browser)."),
            false);
    }
    updateClipButton();
}

void KestruneDock::connectAccount() {
    // clipThat also comes here while unlinked, so repeated presses must not start a second linking
    // run.
    if (linking) {
        return;
    }
    linking = true;
    connectBtn->setEnabled(false);
    updateClipButton();
    setStatus(QString::fromUtf8("Opening your browser…"), false);
    (void)kestrune::runHelper(
        this, {QStringLiteral("--link"), QStringLiteral("--no-browser")},
        [this](const QJsonObject& event) { onConnectionEvent(event); },
        [this](int) {
            endConnection();
            // The exit code is ignored; a fresh status run decides whether linking worked.
            refreshStatus();
        },
        // A helper that never started links nothing: the user may try again.
        [this] { endConnection(); });
}

void KestruneDock::endConnection() {
    linking = false;
    connectBtn->setEnabled(true);
    updateClipButton();
}

void KestruneDock::onConnectionEvent(const QJsonObject& event) {
    const QString kind = text(event, "event");
    if (kind == QStringLiteral("code")) {
        const QUrl page(text(event, "url"), QUrl::TolerantMode);
        // A refused address opens nothing, but the code and the waiting text still show.
        if (isWebPage(page)) {
            (void)QDesktopServices::openUrl(page);
        }
        setStatus(QStringLiteral("Finish in your browser (code ") + text(event, "code") +
                      QString::fromUtf8("). Waiting…"),
                  false);
    } else if (kind == QStringLiteral("linked")) {
        setStatus(QStringLiteral("Connected!"), false);
    } else if (kind == QStringLiteral("error")) {
        // Linking stays in progress after an error event; only the end of the run enables the
        // button again.
        setStatus(text(event, "error"), true);
    }
}
