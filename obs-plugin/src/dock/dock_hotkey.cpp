// The "Hotkey & Stream Deck" section: binding the "Clip that" hotkey from the
// dock by pressing the keys, with a warning when another OBS hotkey uses
// them. The bindings live in OBS; settings.json keeps a copy.
#include "dock/kestrune_dock.hpp"
#include "dock/row_or_column.hpp"
#include "hotkey/hotkey_conflicts.hpp"
#include "hotkey/hotkey_text.hpp"
#include "hotkey/key_from_event.hpp"
#include "hotkey/saved_hotkey.hpp"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Offered while nothing is bound.
kestrune::KeyCombination suggestedHotkey(const kestrune::ObsHost& host) {
    // The key is looked up by name through the host on each call. If the lookup gives 0,
    // applyHotkey refuses the combination.
    return {kestrune::controlModifier | kestrune::shiftModifier,
            host.keyFromName(QStringLiteral("OBS_KEY_C"))};
}

// Pressing Ctrl+Shift+C sends a key press for Ctrl and one for Shift before the one for C.
// eventFilter uses this to wait for the last of them.
bool isLoneModifier(int key) {
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Meta ||
           key == Qt::Key_Alt;
}

} // namespace

// Builds the widgets and connects them, but leaves the hotkey label empty: refreshHotkeyUi fills
// it and sets the final button texts. The doubled "&&" in the title shows as a single "&", since
// one alone would mark a keyboard mnemonic.
void KestruneDock::buildHotkeySection(QVBoxLayout* content) {
    QWidget* body = addSection(content, QStringLiteral("Hotkey && Stream Deck"),
                               QStringLiteral("hotkeySection"), this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(6, 0, 0, 2);
    column->setSpacing(3);

    // Label and buttons side by side while they fit, else one under another.
    auto* row = new kestrune::RowOrColumnLayout();
    row->setSpacing(4);
    hotkeyLabel = new QLabel(body);
    hotkeyLabel->setObjectName(QStringLiteral("hotkeyLabel"));
    // Plain text keeps a key name that contains "<" or "&" from being read as markup.
    hotkeyLabel->setTextFormat(Qt::PlainText);
    hotkeyLabel->setWordWrap(true);
    hotkeyLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    defaultHotkeyBtn = new QPushButton(QStringLiteral("Use Ctrl+Shift+C"), body);
    defaultHotkeyBtn->setObjectName(QStringLiteral("defaultHotkeyBtn"));
    setHotkeyBtn = new QPushButton(QStringLiteral("Set hotkey"), body);
    setHotkeyBtn->setObjectName(QStringLiteral("setHotkeyBtn"));
    auto* buttons = new kestrune::RowOrColumnLayout();
    buttons->setSpacing(4);
    buttons->addWidget(defaultHotkeyBtn);
    buttons->addWidget(setHotkeyBtn);
    row->addWidget(hotkeyLabel);
    row->addLayout(buttons);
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
    // The suggestion is worked out at the click and goes through applyHotkey like a captured one,
    // so it is saved and checked for conflicts in the same way.
    connect(defaultHotkeyBtn, &QPushButton::clicked, this,
            [this] { (void)applyHotkey(suggestedHotkey(obsHost)); });
}

// Starts a capture that eventFilter ends at the first key press that isn't a lone modifier. A
// second click while capturing does no harm, as Qt keeps an event filter only once per object. The
// grab, the filter and capturingHotkey belong together and have to be undone together.
void KestruneDock::startHotkeyCapture() {
    capturingHotkey = true;
    setHotkeyBtn->installEventFilter(this);
    setHotkeyBtn->setFocus();
    // The keys go to the button alone, not to OBS's shortcuts.
    setHotkeyBtn->grabKeyboard();
    refreshHotkeyUi();
}

void KestruneDock::refreshHotkeyUi() {
    // Until buildHotkeySection has made the widgets there is nothing to update, so an early call
    // returns here.
    if (hotkeyLabel == nullptr) {
        return;
    }
    // The text is read back from the host each time, so a binding changed in OBS's own settings
    // shows at the next refresh.
    const QString current = kestrune::currentHotkeyText(obsHost);
    hotkeyLabel->setText(current.isEmpty() ? QStringLiteral("Hotkey: not set")
                                           : QStringLiteral("Hotkey: ") + current);
    if (capturingHotkey) {
        setHotkeyBtn->setText(QString::fromUtf8("Press keys… (Esc cancels)"));
    } else {
        setHotkeyBtn->setText(current.isEmpty() ? QStringLiteral("Set hotkey")
                                                : QStringLiteral("Change"));
    }
    const QStringList taken = kestrune::hotkeyConflicts(obsHost, suggestedHotkey(obsHost));
    // The suggestion is offered only when nothing is bound and OBS knows the "Clip that" hotkey.
    // Without that registration applyHotkey would refuse it.
    defaultHotkeyBtn->setVisible(current.isEmpty() && obsHost.clipHotkeyRegistered());
    // Still enabled when taken: binding it anyway reports the conflict.
    defaultHotkeyBtn->setToolTip(taken.isEmpty()
                                     ? QStringLiteral("Suggested default")
                                     : QStringLiteral("Warning: Ctrl+Shift+C is already used by ") +
                                           taken.join(QStringLiteral(", ")));
    defaultHotkeyBtn->setText(taken.isEmpty() ? QStringLiteral("Use Ctrl+Shift+C")
                                              : QStringLiteral("Use Ctrl+Shift+C (in use!)"));
}

// Binds the combination in OBS, saves the copy, and reports the result in the status line. It
// returns false, with nothing changed and no message, when the hotkey isn't registered or the key
// is 0. A conflict doesn't stop the binding: the result is still true and only the status turns
// into a warning.
bool KestruneDock::applyHotkey(kestrune::KeyCombination combination) {
    if (!obsHost.clipHotkeyRegistered() || combination.key == 0) {
        return false;
    }
    // Before the binding changes, so "Clip that" itself never counts.
    const QStringList conflicts = kestrune::hotkeyConflicts(obsHost, combination);
    obsHost.loadClipHotkey(kestrune::bindingArray(obsHost, combination));
    kestrune::saveHotkey(obsHost, combination);
    // Has to follow loadClipHotkey, since the label shows what the host reports as bound.
    refreshHotkeyUi();

    const QString text = kestrune::comboText(obsHost, combination);
    if (!conflicts.isEmpty()) {
        // The two-argument form of arg fills both places in one pass, so a "%2" inside the key
        // text isn't taken for a marker. The join supplies the inner quotes: Mute and Record come
        // out as "Mute", "Record".
        setStatus(QStringLiteral("Hotkey set: %1, but it is also used by \"%2\"; both will fire. "
                                 "Pick another with Set hotkey.")
                      .arg(text, conflicts.join(QStringLiteral("\", \""))),
                  true);
    } else {
        setStatus(QStringLiteral("Hotkey set: ") + text +
                      QString::fromUtf8(" (also in Settings → Hotkeys)."),
                  false);
    }
    return true;
}

bool KestruneDock::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses on the button during a capture are handled here. Key releases, mouse events
    // and everything outside a capture take the normal path.
    if (!capturingHotkey || watched != setHotkeyBtn || event->type() != QEvent::KeyPress) {
        return QWidget::eventFilter(watched, event);
    }
    const auto* press = static_cast<QKeyEvent*>(event);
    // Modifiers held before the main key keep the capture going.
    if (isLoneModifier(press->key())) {
        // Returning true swallows the press, so the button doesn't see it. The modifiers aren't
        // stored: the main key's own event carries those still held.
        return true;
    }
    // The capture ends before the key is judged, so the keyboard is given back on every path:
    // cancelled, unusable or bound. It also makes the refreshes below show the normal button text
    // again.
    capturingHotkey = false;
    setHotkeyBtn->releaseKeyboard();
    setHotkeyBtn->removeEventFilter(this);
    // Escape cancels whatever modifiers are held, so it can't be bound from the dock. The existing
    // binding stays as it was.
    if (press->key() == Qt::Key_Escape) {
        refreshHotkeyUi();
        return true;
    }
    const kestrune::KeyCombination combination{kestrune::modifiersFromQt(press->modifiers()),
                                               kestrune::obsKeyFromEvent(obsHost, *press)};
    // A key without an OBS counterpart comes out as 0. It ends the capture too, so trying another
    // one takes a new click on the button.
    if (combination.key == 0) {
        setStatus(QStringLiteral("That key can't be used as a hotkey; try a letter or F-key with "
                                 "Ctrl/Shift/Alt."),
                  true);
    } else {
        (void)applyHotkey(combination);
    }
    // applyHotkey refreshes only when it succeeds. This call restores the button from "Press
    // keys…" after an unusable key or a refused binding.
    refreshHotkeyUi();
    return true;
}
