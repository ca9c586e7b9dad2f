// The chat command section's widgets (and the status line) of a dock, found
// by their object names.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>

namespace kestrune::testing {

// The lookups run once, on construction, so the dock must have built its widgets by then. The
// pointers are not owned and are valid only as long as the dock's widgets live.
struct ChatSection {
    explicit ChatSection(const QWidget& dock)
        : enabledBox(dock.findChild<QCheckBox*>(QStringLiteral("chatEnabledBox"))),
          commandEdit(dock.findChild<QLineEdit*>(QStringLiteral("chatCommandEdit"))),
          cooldownSpin(dock.findChild<QSpinBox*>(QStringLiteral("chatCooldownSpin"))),
          capSpin(dock.findChild<QSpinBox*>(QStringLiteral("chatCapSpin"))),
          label(dock.findChild<QLabel*>(QStringLiteral("chatStatusLabel"))),
          pollTimer(dock.findChild<QTimer*>(QStringLiteral("chatPollTimer"))),
          statusLine(dock.findChild<QLabel*>(QStringLiteral("status"))) {}

    // findChild gives null for a name or type that does not match, so a test should check this
    // before it follows a pointer.
    bool complete() const {
        return enabledBox && commandEdit && cooldownSpin && capSpin && label && pollTimer &&
               statusLine;
    }

    QCheckBox* enabledBox;
    QLineEdit* commandEdit;
    QSpinBox* cooldownSpin;
    QSpinBox* capSpin;
    QLabel* label;
    QTimer* pollTimer;
    QLabel* statusLine;
};

} // namespace kestrune::testing
