// The dock's frame: construction order, the always-visible top (clip button,
// status line, update button), the scroll area, wiring and timers. The
// sections inside the scroll area are built by their own files.
#include "dock/kestrune_dock.hpp"

#include "dock/wheel_guard.hpp"
#include "dock/wrapping_button.hpp"
#include "hotkey/saved_hotkey.hpp"
#include "runner/helper_runner.hpp"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSizePolicy>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The :disabled rule overrides the first one, so a disabled button loses the gradient and turns
// flat grey.
const char* const clipButtonSheet =
    "QPushButton{font-size:16px;font-weight:700;color:#05060a;border:0;border-radius:7px;"
    "background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #00f0ff,stop:1 #ff2bd6);}"
    "QPushButton:disabled{background:#333;color:#888}";
const char* const updateErrorSheet =
    "QPushButton{background:#2a1418;color:#ff8a9a;border:1px solid #7a2a3a;border-radius:6px;"
    "padding:4px;text-align:left}";
// The :disabled rule repeats the normal text colour, so the button's text stays green while it
// cannot be clicked.
const char* const updateNormalSheet =
    "QPushButton{background:#1d2a14;color:#b8ff6a;border:1px solid #4f7a2a;border-radius:6px;"
    "padding:4px;text-align:left}QPushButton:disabled{color:#b8ff6a}";

constexpr int clipButtonIntervalMs = 2000;
constexpr int updateCheckIntervalMs = 6 * 60 * 60 * 1000;
constexpr int installerPollIntervalMs = 500;
constexpr int firstPreviewMs = 2500;
constexpr int firstStatusMs = 1500;
constexpr int firstRecentMs = 2000;
constexpr int firstUpdateCheckMs = 8000;
// The narrowest the dock's content is laid out for; every row fits it.
constexpr int narrowestDock = 260;
// The status line keeps room for this many lines, so that a longer or
// shorter status does not move the controls below it.
constexpr int reservedStatusLines = 3;

} // namespace

KestruneDock::KestruneDock(kestrune::ObsHost& host, QWidget* parent)
    : QWidget(parent), obsHost(host) {
    setObjectName(QStringLiteral("KestruneDock"));
    setMinimumHeight(200);
    setMinimumWidth(narrowestDock);

    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(4, 4, 4, 4);
    main->setSpacing(4);
    buildTop(main);
    QVBoxLayout* content = buildScrollArea(main);
    buildAccountRow(content);
    buildClipLength(content);
    buildStyleSection(content);
    buildHotkeySection(content);
    buildChatSection(content);
    buildRecentSection(content);
    buildLiveSection(content);
    content->addStretch(1);

    installerPollTimer = new QTimer(this);
    installerPollTimer->setObjectName(QStringLiteral("installerPollTimer"));
    installerPollTimer->setInterval(installerPollIntervalMs);
    connect(installerPollTimer, &QTimer::timeout, this, &KestruneDock::pollInstaller);

    connectControls();
    kestrune::WheelGuard::protect(this);

    loadPrefs();
    decorateChoices();
    previewTimer->start(firstPreviewMs);
    kestrune::restoreSavedHotkey(obsHost);
    refreshHotkeyUi();
    updateClipButton();

    startTimers();
}

KestruneDock::~KestruneDock() {
    // Qt breaks the dock's connections only in ~QObject, after ~QWidget has
    // deleted the child widgets and processes: a helper ending then would
    // reach handlers that touch widgets already gone.
    kestrune::endHelpers(this);
}

void KestruneDock::setStatus(const QString& text, bool error) {
    writeStatus(text, error, true);
}

void KestruneDock::writeStatus(const QString& text, bool error, bool logged) {
    readyShown = false;
    const QString sheet = error ? QStringLiteral("color:#ff6b81") : QStringLiteral("color:#8a90a6");
    if (text == status->text() && sheet == status->styleSheet()) {
        return;
    }
    status->setText(text);
    status->setStyleSheet(sheet);
    // A support log then tells what the user saw, in order.
    if (logged) {
        obsHost.logInfo((error ? QStringLiteral("status (error): ") : QStringLiteral("status: ")) +
                        text);
    }
}

void KestruneDock::setUpdateButtonStyle(bool error) {
    updateBtn->setStyleSheet(QString::fromUtf8(error ? updateErrorSheet : updateNormalSheet));
}

void KestruneDock::buildTop(QVBoxLayout* main) {
    clipBtn = new QPushButton(QStringLiteral("Clip that"), this);
    clipBtn->setObjectName(QStringLiteral("clipBtn"));
    clipBtn->setMinimumHeight(38);
    clipBtn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    clipBtn->setStyleSheet(QString::fromUtf8(clipButtonSheet));
    main->addWidget(clipBtn);

    status = new QLabel(QString::fromUtf8("Starting…"), this);
    status->setObjectName(QStringLiteral("status"));
    status->setWordWrap(true);
    // It carries the service's own sentences: never read them as markup.
    status->setTextFormat(Qt::PlainText);
    status->setStyleSheet(QStringLiteral("color:#8a90a6"));
    status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    status->setMinimumHeight(reservedStatusLines * status->fontMetrics().lineSpacing());
    // A word longer than the dock (a file name) must not widen it; the
    // outcome list under it shows such a name broken over lines.
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    main->addWidget(status);
    buildOutcomes(main);

    // A long release or error text wraps instead of widening the dock.
    updateBtn = new kestrune::WrappingButton(this);
    updateBtn->setObjectName(QStringLiteral("updateBtn"));
    updateBtn->hide();
    setUpdateButtonStyle(false);
    main->addWidget(updateBtn);
}

QVBoxLayout* KestruneDock::buildScrollArea(QVBoxLayout* main) {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("dockScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumHeight(60);

    // The content follows the viewport's width (every row fits the narrowest
    // dock), so there is never anything to scroll sideways to.
    scroll->setSizeAdjustPolicy(QAbstractScrollArea::AdjustIgnored);
    auto* inner = new QWidget(scroll);
    inner->setObjectName(QStringLiteral("dockContent"));
    auto* content = new QVBoxLayout(inner);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(4);
    scroll->setWidget(inner);
    main->addWidget(scroll, 1);
    return content;
}

void KestruneDock::connectControls() {
    connect(updateBtn, &QPushButton::clicked, this, &KestruneDock::installUpdate);
    connect(connectBtn, &QPushButton::clicked, this, &KestruneDock::connectAccount);
    connect(clipBtn, &QPushButton::clicked, this, &KestruneDock::clipThat);
    connect(openFolderBtn, &QPushButton::clicked, this, &KestruneDock::openFolder);
    connect(recentList, &QListWidget::itemDoubleClicked, this, &KestruneDock::openRecentItem);

    // activated fires only for a choice the user makes, not when code sets the index, so filling
    // the boxes does not save them back. qOverload picks the int version, because Qt 5 also has
    // one that takes a QString.
    const auto activated = qOverload<int>(&QComboBox::activated);
    // Saving first, so a choice is stored before the preview restarts.
    for (QComboBox* box : {seconds, layout, style, font, pos}) {
        connect(box, activated, this, &KestruneDock::savePrefs);
    }
    // The clip length is left out: it is saved above but does not restart the preview.
    for (QComboBox* box : {layout, style, font, pos}) {
        connect(box, activated, this, [this] {
            decorateChoices();
            // Each choice restarts the wait, so quick changes share one refresh: picks at 0 and
            // 300 ms lead to a timeout at 700 ms, not at 400.
            previewTimer->start(400);
        });
    }
}

void KestruneDock::startTimers() {
    auto* clipButtonTimer = new QTimer(this);
    clipButtonTimer->setObjectName(QStringLiteral("clipButtonTimer"));
    connect(clipButtonTimer, &QTimer::timeout, this, &KestruneDock::updateClipButton);
    clipButtonTimer->start(clipButtonIntervalMs);

    QTimer::singleShot(firstStatusMs, this, &KestruneDock::refreshStatus);
    QTimer::singleShot(firstRecentMs, this, &KestruneDock::refreshRecent);
    QTimer::singleShot(firstUpdateCheckMs, this, &KestruneDock::checkUpdate);

    startRetryTimers();

    auto* updateCheckTimer = new QTimer(this);
    updateCheckTimer->setObjectName(QStringLiteral("updateCheckTimer"));
    connect(updateCheckTimer, &QTimer::timeout, this, &KestruneDock::checkUpdate);
    updateCheckTimer->start(updateCheckIntervalMs);
}
