// The "Twitch chat command (mods + you)" section: the command's settings at
// the service (read and saved through the helper), the state text with the
// consent link, and the 5 s poll that turns a moderator's command into a clip.
#include "dock/kestrune_dock.hpp"
#include "dock/narrow_form.hpp"
#include "runner/helper_runner.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace {

constexpr int pollIntervalMs = 5000;
// After the consent link shows, how often and how long the chat state is
// read again; a return to OBS's window reads it too, however late.
constexpr int consentCheckMs = 5000;
constexpr std::int64_t consentWatchMs = 5 * 60 * 1000;
constexpr int defaultCooldownSeconds = 30;
constexpr int defaultPerStreamCap = 10;

// A number member as an int (saturated); `fallback` when absent or no number.
int intMember(const QJsonObject& event, const char* key, int fallback) {
    const QJsonValue value = event.value(QLatin1String(key));
    // Text is not converted: "30" in quotes gives the fallback, as does a missing member.
    if (!value.isDouble() || !std::isfinite(value.toDouble())) {
        return fallback;
    }
    // Clamping has to come before the cast, since converting a double outside the range of int is
    // undefined: 1e12 becomes INT_MAX.
    return static_cast<int>(
        std::clamp(value.toDouble(), static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

bool isTrue(const QJsonObject& event, const char* key) {
    return event.value(QLatin1String(key)).toBool();
}

QString textMember(const QJsonObject& event, const char* key) {
    return event.value(QLatin1String(key)).toString();
}

// Only a web page may open from the label: the address comes from the service.
bool isWebLink(const QUrl& url) {
    // QUrl keeps the scheme in lower case, so an address starting with "HTTPS:" passes these exact
    // comparisons too.
    return url.isValid() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
           !url.host().isEmpty();
}

QString consentText(const QString& consentUrl) {
    const QUrl url(consentUrl);
    // Without a usable address the same message appears with no link, so the user still learns
    // that consent is pending.
    if (!isWebLink(url)) {
        return QStringLiteral(
            "One more step: allow Kestrune to read your Twitch chat. It switches on by itself "
            "afterwards.");
    }
    // The address is percent-encoded and then HTML-escaped, so a quote in it cannot end the href
    // attribute. An "&" becomes "&amp;", which the label reads back as "&".
    return QStringLiteral("One more step: <a href=\"%1\">allow Kestrune to read your Twitch "
                          "chat</a>. It switches on by itself afterwards.")
        .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped());
}

// The label's rich text for one "chat" event; every service text escaped.
QString chatStateText(const QJsonObject& event) {
    // The order of the tests is their precedence: an error hides the state, "Off." hides missing
    // consent, and the "On" text needs both enabled and granted.
    if (const QString error = textMember(event, "error"); !error.isEmpty()) {
        return error.toHtmlEscaped();
    }
    if (!isTrue(event, "enabled")) {
        return QStringLiteral("Off.");
    }
    if (!isTrue(event, "granted")) {
        return consentText(textMember(event, "consent_url"));
    }
    // Both values go into a single arg() call, so a "%2" inside the command is not taken for the
    // second placeholder.
    return QStringLiteral("On: mods can type <b>%1</b> (%2 used this stream).")
        .arg(textMember(event, "command").toHtmlEscaped(),
             QString::number(intMember(event, "stream_count", 0)));
}

} // namespace

void KestruneDock::buildChatSection(QVBoxLayout* content) {
    QWidget* body = addSection(content, QStringLiteral("Twitch chat command (mods + you)"),
                               QStringLiteral("chatBox"), this);
    QFormLayout* form = kestrune::narrowForm(body);
    form->setContentsMargins(6, 0, 0, 2);

    chatEnabledBox = new QCheckBox(QStringLiteral("Enabled"), body);
    chatEnabledBox->setObjectName(QStringLiteral("chatEnabledBox"));
    form->addRow(chatEnabledBox);

    chatCommandEdit = new QLineEdit(QStringLiteral("!onyx"), body);
    chatCommandEdit->setObjectName(QStringLiteral("chatCommandEdit"));
    chatCommandEdit->setToolTip(
        QStringLiteral("Don't use !clip: Twitch, Nightbot and StreamElements already use it."));
    form->addRow(QStringLiteral("Command"), chatCommandEdit);

    chatCooldownSpin = new QSpinBox(body);
    chatCooldownSpin->setObjectName(QStringLiteral("chatCooldownSpin"));
    chatCooldownSpin->setRange(10, 3600);
    chatCooldownSpin->setValue(defaultCooldownSeconds);
    chatCooldownSpin->setSuffix(QStringLiteral(" s"));
    form->addRow(QStringLiteral("Cooldown"), chatCooldownSpin);

    chatCapSpin = new QSpinBox(body);
    chatCapSpin->setObjectName(QStringLiteral("chatCapSpin"));
    chatCapSpin->setRange(0, 100);
    chatCapSpin->setValue(defaultPerStreamCap);
    chatCapSpin->setSpecialValueText(QStringLiteral("No cap"));
    form->addRow(QStringLiteral("Max per stream"), chatCapSpin);

    auto* saveChatBtn = new QPushButton(QStringLiteral("Save chat settings"), body);
    saveChatBtn->setObjectName(QStringLiteral("saveChatBtn"));
    form->addRow(saveChatBtn);

    chatStatusLabel =
        new QLabel(QStringLiteral("Off. Connect your Twitch-linked account to use it."), body);
    chatStatusLabel->setObjectName(QStringLiteral("chatStatusLabel"));
    chatStatusLabel->setWordWrap(true);
    chatStatusLabel->setOpenExternalLinks(true);
    chatStatusLabel->setTextFormat(Qt::RichText);
    form->addRow(chatStatusLabel);

    connect(saveChatBtn, &QPushButton::clicked, this, &KestruneDock::saveChat);

    chatPollTimer = new QTimer(this);
    chatPollTimer->setObjectName(QStringLiteral("chatPollTimer"));
    connect(chatPollTimer, &QTimer::timeout, this, &KestruneDock::pollTriggers);

    consentTimer = new QTimer(this);
    consentTimer->setObjectName(QStringLiteral("consentTimer"));
    consentTimer->setInterval(consentCheckMs);
    connect(consentTimer, &QTimer::timeout, this, [this] {
        if (pressClock() - consentSinceMs > consentWatchMs) {
            consentTimer->stop();
            return;
        }
        loadChat();
    });
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive && awaitingConsent) {
                    loadChat();
                }
            });
}

void KestruneDock::watchForConsent(bool waiting) {
    if (waiting && !awaitingConsent) {
        consentSinceMs = pressClock();
        consentTimer->start();
    } else if (!waiting) {
        consentTimer->stop();
    }
    awaitingConsent = waiting;
}

void KestruneDock::loadChat() {
    if (!linked) {
        return;
    }
    chatRuns.request();
}

void KestruneDock::saveChat() {
    const QJsonObject settings{
        {QStringLiteral("enabled"), chatEnabledBox->isChecked()},
        {QStringLiteral("command"), chatCommandEdit->text().trimmed()},
        {QStringLiteral("cooldown_s"), chatCooldownSpin->value()},
        {QStringLiteral("per_stream_cap"), chatCapSpin->value()},
    };
    // Taken now: a read that answers first puts the service's values into
    // the controls, and the save must still send what the user chose.
    pendingChatSettings = QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact));
    chatStatusLabel->setText(QString::fromUtf8("Saving…"));
    chatRuns.request();
}

void KestruneDock::startChatRun(std::function<void()> ended) {
    // A save answers with the settings too, so it stands in for a read.
    const QStringList arguments =
        pendingChatSettings.isEmpty()
            ? QStringList{QStringLiteral("--chat-get")}
            : QStringList{QStringLiteral("--chat-set"), pendingChatSettings};
    pendingChatSettings.clear();
    (void)kestrune::runHelper(
        this, arguments,
        [this](const QJsonObject& event) {
            if (textMember(event, "event") == QLatin1String("chat")) {
                applyChatState(event);
            }
        },
        [ended](int) { ended(); }, ended);
}

void KestruneDock::applyChatState(const QJsonObject& event) {
    // Only an event that carries the settings may overwrite what is shown.
    if (event.contains(QStringLiteral("command"))) {
        chatEnabledBox->setChecked(isTrue(event, "enabled"));
        chatCommandEdit->setText(textMember(event, "command"));
        // The spin boxes clamp what the service sends into their ranges.
        chatCooldownSpin->setValue(intMember(event, "cooldown_s", defaultCooldownSeconds));
        chatCapSpin->setValue(intMember(event, "per_stream_cap", defaultPerStreamCap));
    }
    chatActive = isTrue(event, "enabled") && isTrue(event, "granted");
    chatStatusLabel->setText(chatStateText(event));
    // A read that failed says nothing about the consent: the watch goes on.
    if (textMember(event, "error").isEmpty()) {
        watchForConsent(linked && isTrue(event, "enabled") && !isTrue(event, "granted"));
    }
    if (chatActive && linked) {
        chatPollTimer->start(pollIntervalMs);
    } else {
        chatPollTimer->stop();
    }
}

void KestruneDock::pollTriggers() {
    if (!chatActive) {
        return;
    }
    triggerPolls.request();
}

void KestruneDock::startTriggerPoll(std::function<void()> ended) {
    // A follow-up after the command was switched off asks for nothing.
    if (!chatActive) {
        ended();
        return;
    }
    (void)kestrune::runHelper(
        this, {QStringLiteral("--poll-triggers")},
        [this](const QJsonObject& event) {
            if (textMember(event, "event") != QLatin1String("triggers")) {
                return;
            }
            const QJsonArray triggers = event.value(QStringLiteral("triggers")).toArray();
            if (triggers.isEmpty()) {
                return;
            }
            // One clip per poll, however many came; it names the last.
            const QString by = textMember(triggers.last().toObject(), "by");
            clipThat();
            const QString text = QStringLiteral("Clipped from chat by @%1.").arg(by);
            setStatus(text, false);
            addOutcome(text, OutcomeKind::note);
        },
        [ended](int) { ended(); },
        // A helper that is missing or will not start must not end polling.
        ended);
}
