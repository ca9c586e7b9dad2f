// The module's one widget: the Kestrune panel inside OBS Studio's main window.
// Each section builds its widgets in its own file (dock_*.cpp); the slots are
// public interface, invoked by name from the module's callbacks, so their
// names and declaration order are fixed.
#pragma once

#include "dock/coalesced_run.hpp"
#include "dock/live_upload.hpp"
#include "host/obs_host.hpp"
#include "update/installer_launch.hpp"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QBoxLayout;
class QJsonObject;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSpinBox;
class QTimer;
class QVBoxLayout;

class KestruneDock : public QWidget {
    Q_OBJECT

  public:
    // `host` answers everything the dock asks of OBS; it outlives the dock.
    explicit KestruneDock(kestrune::ObsHost& host, QWidget* parent = nullptr);
    // Ends the running helpers before the widgets their handlers touch go.
    ~KestruneDock() override;

    kestrune::ObsHost& host() const { return obsHost; }

    // The one writer of the status line.
    void setStatus(const QString& text, bool error);
    void setUpdateButtonStyle(bool error);

    // Refills a choice box with the account's keys, shown by their built-in
    // labels; keeps `preferred` (else the current key) selected when offered.
    // No keys: the box stays as it is. Neither saves nor restarts the preview.
    void fillChoices(QComboBox* box, const QStringList& keys, const QString& preferred);

    // OBS's Replay Buffer events, called directly by the frontend callback.
    void onReplaySaved();
    void onReplayBufferStarted();
    void onReplayBufferStopped();
    // OBS's stream events, called directly by the frontend callback: when
    // the stream stops, the clips kept for after it upload.
    void onStreamingStarted();
    void onStreamingStopped();

    bool eventFilter(QObject* watched, QEvent* event) override;

    // The installer's platform side and the clock of its time limit; tests
    // put stand-ins here.
    void useInstallerPlatform(std::unique_ptr<kestrune::InstallerLauncher> launcher,
                              kestrune::MonotonicClock clock);

    // No helper run of this dock lasts longer than `cap`, whatever its own
    // deadline; tests of a helper that never ends make it short.
    void capHelperDeadlines(std::chrono::milliseconds cap) { helperDeadlineLimit = cap; }
    // How soon parked clips are tried again after one was parked (or a try
    // left some waiting), and how often in any case; tests make them short.
    void setRetryIntervals(int soonMs, int steadyMs);
    // The dock's clock: it tells a repeated press from a new one, how long
    // the Replay Buffer has run, how long a Short has been in the making and
    // how long the chat consent is waited for. Tests set it.
    void usePressClock(kestrune::MonotonicClock clock) { pressClock = std::move(clock); }
    // Runs the helper's "--retry" (one run at a time) while linked. Not a
    // slot: the slot table is what other code may queue by name.
    void retryParked();
    std::chrono::milliseconds helperDeadlineCap() const { return helperDeadlineLimit; }

  signals:
    void updateStateChanged(QString state, QString text);

  public slots:
    void clipThat();
    void refreshStatus();
    void refreshRecent();
    void updateClipButton();
    void checkUpdate();
    void installUpdate();
    void startHotkeyCapture();
    void refreshPreview();
    void loadChat();
    void saveChat();
    void pollTriggers();
    void decorateChoices();
    void refreshHotkeyUi();
    void runInstaller(QString path);
    void installerFinished(int exitCode);
    void pollInstaller();

  private slots:
    void connectAccount();
    void openFolder();
    void savePrefs();

  private:
    // Builds one collapsible section into `into` and gives its (hidden) body.
    QWidget* addSection(QBoxLayout* into, const QString& title, const QString& name,
                        QObject* context);

    // The status line; `logged` false for a text that only counts on (the
    // time a Short has been in the making), which the log need not repeat.
    void writeStatus(const QString& text, bool error, bool logged);
    void buildTop(QVBoxLayout* main);
    QVBoxLayout* buildScrollArea(QVBoxLayout* main);
    void buildAccountRow(QVBoxLayout* content);
    void buildClipLength(QVBoxLayout* content);
    void buildStyleSection(QVBoxLayout* content);
    void buildHotkeySection(QVBoxLayout* content);
    void buildChatSection(QVBoxLayout* content);
    void buildRecentSection(QVBoxLayout* content);
    void connectControls();
    void startTimers();

    void loadPrefs();

    // One run of each coalesced kind; `ended` releases its kind.
    void startStatusRun(std::function<void()> ended);
    void startChatRun(std::function<void()> ended);
    void startRecentRun(std::function<void()> ended);
    void startPreviewRun(std::function<void()> ended);
    void startTriggerPoll(std::function<void()> ended);
    void startUpdateCheck(std::function<void()> ended);
    void startRetryRun(std::function<void()> ended);

    // Parked clips (dock_retry.cpp).
    void startRetryTimers();
    void onRetryEvent(const QJsonObject& event);
    void retrySoon();

    // Uploads while OBS streams (dock_live.cpp).
    void buildLiveSection(QVBoxLayout* content);
    kestrune::WhileLive whileLiveChoice() const;
    std::int64_t liveUploadKbps() const;
    // What a clip's and a retry pass's helper run add while OBS streams;
    // a retry pass without a value does not run.
    QStringList liveArguments() const;
    std::optional<QStringList> liveRetryArguments() const;
    // The status while a clip is saved, and while it uploads (percent < 0:
    // not known yet): each says when the upload is capped for the stream.
    QString clipSavedText() const;
    QString uploadingText(int percent) const;

    // The clip flow (dock_clip.cpp).
    void ensureReplayBuffer();
    void showReady();
    bool helperPresent() const;
    // The seconds the Replay Buffer can hold now, when it started too recently
    // for the clip length asked; none when it holds enough (or started before
    // the dock, so its age is unknown).
    std::optional<int> shortBuffer(int asked) const;
    QStringList processArguments(const QString& file) const;
    void onClipEvent(const QJsonObject& event);

    // A clip's stage and the last few outcomes under the status line
    // (dock_outcomes.cpp).
    enum class OutcomeKind { success, note, failure };
    void buildOutcomes(QVBoxLayout* main);
    void addOutcome(const QString& text, OutcomeKind kind, const QString& path = {});
    void onClipProgress(const QJsonObject& event);
    // `tick`: only the stage's number (percent, time) moved since the last
    // call; the log has its line already.
    void showStage(bool tick = false);
    void endStage();
    // The account (dock_account.cpp).
    void onStatusEvent(const QJsonObject& event);
    void onConnectionEvent(const QJsonObject& event);
    void endConnection();
    bool applyHotkey(kestrune::KeyCombination combination);
    // Shows one "chat" event of the helper: controls, state text, polling.
    void applyChatState(const QJsonObject& event);
    // While the consent link shows, the chat state is read again now and then
    // and when OBS comes back to the front, so that allowing it switches the
    // command on without a restart.
    void watchForConsent(bool waiting);
    void openRecentItem(QListWidgetItem* item);

    void setUpdateState(const QString& state, const QString& text);
    bool updateUnderWay() const;
    // Whether the dock can run the installer on this system.
    bool installsHere() const;
    void offerUpdate(const QJsonObject& event);
    void onDownloadEvent(const QJsonObject& event, bool& settled);
    void startInstallerRunner(const QString& runner, const QString& installer);
    void startElevatedInstaller(const QString& installer);

    kestrune::ObsHost& obsHost;

    bool capturingHotkey = false;
    bool chatActive = false;
    // The settings a "--chat-set" run is to save; empty: a "--chat-get" run.
    QString pendingChatSettings;
    QCheckBox* chatEnabledBox = nullptr;
    QLineEdit* chatCommandEdit = nullptr;
    QSpinBox* chatCooldownSpin = nullptr;
    QSpinBox* chatCapSpin = nullptr;
    QLabel* chatStatusLabel = nullptr;
    QTimer* chatPollTimer = nullptr;
    QLabel* hotkeyLabel = nullptr;
    QLabel* preview = nullptr;
    QTimer* previewTimer = nullptr;
    QPushButton* setHotkeyBtn = nullptr;
    QPushButton* defaultHotkeyBtn = nullptr;
    std::uint64_t saveGeneration = 0;
    bool awaitingSave = false;
    QLabel* status = nullptr;
    // The status line's words are for the user; what the dock does next is
    // decided by this.
    bool readyShown = false;
    QVBoxLayout* outcomesColumn = nullptr;
    QTimer* stageTimer = nullptr;
    // The stage a clip run last told ("saving", "uploading", "processing",
    // "downloading"), its percent (-1: none) and when the service took it.
    QString clipStage;
    int clipStagePercent = -1;
    std::int64_t processingSinceMs = 0;
    std::optional<std::int64_t> replayStartedMs;
    QTimer* consentTimer = nullptr;
    bool awaitingConsent = false;
    std::int64_t consentSinceMs = 0;
    QLabel* accountLabel = nullptr;
    QPushButton* updateBtn = nullptr;
    // The published download link, for a system where the dock cannot install.
    QString updatePage;
    QPushButton* connectBtn = nullptr;
    QPushButton* clipBtn = nullptr;
    QPushButton* openFolderBtn = nullptr;
    QComboBox* pos = nullptr;
    QComboBox* seconds = nullptr;
    QComboBox* layout = nullptr;
    QComboBox* style = nullptr;
    QComboBox* font = nullptr;
    QListWidget* recentList = nullptr;
    QComboBox* whileLive = nullptr;
    QSpinBox* liveRateSpin = nullptr;
    // Clips kept during this stream, told about when it ends.
    int keptForLater = 0;
    QString outputFolder;
    QString savedLayout;
    QString savedStyle;
    QString savedFont;
    bool linked = false;
    bool clipRequested = false;
    bool linking = false;
    std::int32_t clipsInFlight = 0;
    QString updateState;
    QString latestVersion;
    QTimer* installerPollTimer = nullptr;
    void* installerProcess = nullptr; // a Windows process handle
    std::unique_ptr<kestrune::InstallerLauncher> installerLauncher =
        kestrune::platformInstallerLauncher();
    kestrune::MonotonicClock installerClock = kestrune::steadyClockMs;
    // The time of the last press that made a clip, to tell a repeat from a new one.
    kestrune::MonotonicClock pressClock = kestrune::steadyClockMs;
    std::optional<std::int64_t> lastAcceptedPressMs;
    std::int64_t installerStartedMs = 0;
    std::chrono::milliseconds helperDeadlineLimit = std::chrono::milliseconds::max();
    kestrune::CoalescedRun statusRuns{[this](auto ended) { startStatusRun(std::move(ended)); }};
    kestrune::CoalescedRun chatRuns{[this](auto ended) { startChatRun(std::move(ended)); }};
    kestrune::CoalescedRun recentRuns{[this](auto ended) { startRecentRun(std::move(ended)); }};
    kestrune::CoalescedRun previewRuns{[this](auto ended) { startPreviewRun(std::move(ended)); }};
    kestrune::CoalescedRun triggerPolls{[this](auto ended) { startTriggerPoll(std::move(ended)); }};
    kestrune::CoalescedRun updateChecks{[this](auto ended) { startUpdateCheck(std::move(ended)); }};
    kestrune::CoalescedRun retryRuns{[this](auto ended) { startRetryRun(std::move(ended)); }};
    QTimer* retryTimer = nullptr;
    QTimer* retrySoonTimer = nullptr;
    int retrySoonMs = 60 * 1000;
    int retrySteadyMs = 5 * 60 * 1000;
    // The last status said the service was unreachable: its return is a cue
    // to try the parked clips.
    bool serviceOffline = false;
    bool retriedOnceLinked = false;
    // Expires with the dock's members, before its child widgets and processes
    // go; a runner process killed then still reports its end.
    std::shared_ptr<const bool> updateLifetime = std::make_shared<const bool>(true);
};
