// The "Hotkey & Stream Deck" section. Capturing and binding a combination from
// the dock comes with the hotkey work; the bindings themselves live in OBS.
#include "dock/kestrune_dock.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

void KestruneDock::buildHotkeySection(QVBoxLayout* content) {
    QWidget* body = addSection(content, QStringLiteral("Hotkey && Stream Deck"),
                               QStringLiteral("hotkeySection"), this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(6, 0, 0, 2);
    column->setSpacing(3);

    auto* row = new QHBoxLayout();
    hotkeyLabel = new QLabel(body);
    hotkeyLabel->setObjectName(QStringLiteral("hotkeyLabel"));
    defaultHotkeyBtn = new QPushButton(QStringLiteral("Use Ctrl+Shift+C"), body);
    setHotkeyBtn = new QPushButton(QStringLiteral("Set hotkey"), body);
    row->addWidget(hotkeyLabel, 1);
    row->addWidget(defaultHotkeyBtn);
    row->addWidget(setHotkeyBtn);
    column->addLayout(row);

    auto* hint = new QLabel(QString::fromUtf8("Stream Deck / Touch Portal / Streamer.bot: send the "
                                              "obs-websocket vendor request <b>Kestrune</b> → "
                                              "<b>ClipThat</b>."),
                            body);
    hint->setObjectName(QStringLiteral("streamDeck"));
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color:#8a90a6"));
    column->addWidget(hint);

    connect(setHotkeyBtn, &QPushButton::clicked, this, &KestruneDock::startHotkeyCapture);
    connect(defaultHotkeyBtn, &QPushButton::clicked, this, [this] {
        (void)applyHotkey({kestrune::controlModifier | kestrune::shiftModifier,
                           obsHost.keyFromName(QStringLiteral("OBS_KEY_C"))});
    });
}

void KestruneDock::startHotkeyCapture() {
    // Capturing a combination from the dock is not built yet.
}

void KestruneDock::refreshHotkeyUi() {
    // The hotkey line and its buttons are not kept up to date yet.
}

bool KestruneDock::applyHotkey(kestrune::KeyCombination combination) {
    // Binding from the dock is not built yet: nothing was bound.
    (void)combination;
    return false;
}

bool KestruneDock::eventFilter(QObject* watched, QEvent* event) {
    // No capture runs yet, so every event passes on unchanged.
    return QWidget::eventFilter(watched, event);
}
