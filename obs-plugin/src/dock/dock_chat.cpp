// The "Twitch chat command (mods + you)" section. Reading and saving the
// command and polling chat triggers come with the chat work.
#include "dock/kestrune_dock.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

void KestruneDock::buildChatSection(QVBoxLayout* content) {
    QWidget* body = addSection(content, QStringLiteral("Twitch chat command (mods + you)"),
                               QStringLiteral("chatBox"), this);
    auto* form = new QFormLayout(body);
    form->setContentsMargins(6, 0, 0, 2);
    form->setVerticalSpacing(3);

    chatEnabledBox = new QCheckBox(QStringLiteral("Enabled"), body);
    form->addRow(chatEnabledBox);

    chatCommandEdit = new QLineEdit(QStringLiteral("!onyx"), body);
    chatCommandEdit->setToolTip(
        QStringLiteral("Don't use !clip: Twitch, Nightbot and StreamElements already use it."));
    form->addRow(QStringLiteral("Command"), chatCommandEdit);

    chatCooldownSpin = new QSpinBox(body);
    chatCooldownSpin->setRange(10, 3600);
    chatCooldownSpin->setValue(30);
    chatCooldownSpin->setSuffix(QStringLiteral(" s"));
    form->addRow(QStringLiteral("Cooldown"), chatCooldownSpin);

    chatCapSpin = new QSpinBox(body);
    chatCapSpin->setRange(0, 100);
    chatCapSpin->setValue(10);
    chatCapSpin->setSpecialValueText(QStringLiteral("No cap"));
    form->addRow(QStringLiteral("Max per stream"), chatCapSpin);

    auto* saveChatBtn = new QPushButton(QStringLiteral("Save chat settings"), body);
    saveChatBtn->setObjectName(QStringLiteral("saveChatBtn"));
    form->addRow(saveChatBtn);

    chatStatusLabel =
        new QLabel(QStringLiteral("Off. Connect your Twitch-linked account to use it."), body);
    chatStatusLabel->setWordWrap(true);
    chatStatusLabel->setOpenExternalLinks(true);
    chatStatusLabel->setTextFormat(Qt::RichText);
    form->addRow(chatStatusLabel);

    connect(saveChatBtn, &QPushButton::clicked, this, &KestruneDock::saveChat);

    chatPollTimer = new QTimer(this);
    chatPollTimer->setObjectName(QStringLiteral("chatPollTimer"));
    connect(chatPollTimer, &QTimer::timeout, this, &KestruneDock::pollTriggers);
}

void KestruneDock::loadChat() {
    // The chat command settings are not read yet.
}

void KestruneDock::saveChat() {
    // The chat command settings are not saved yet.
}

void KestruneDock::pollTriggers() {
    // Chat triggers are not polled yet.
}
