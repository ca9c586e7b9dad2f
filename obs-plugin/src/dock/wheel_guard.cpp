#include "dock/wheel_guard.hpp"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace kestrune {

void WheelGuard::protect(QWidget* root) {
    auto* guard = new WheelGuard(root);
    const auto guardBox = [guard](QWidget* box) {
        // Wheel focus would hand the box the focus the wheel then uses.
        box->setFocusPolicy(Qt::StrongFocus);
        box->installEventFilter(guard);
    };
    for (QComboBox* box : root->findChildren<QComboBox*>()) {
        guardBox(box);
    }
    for (QAbstractSpinBox* box : root->findChildren<QAbstractSpinBox*>()) {
        guardBox(box);
    }
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel) {
        return false;
    }
    const auto* box = qobject_cast<QWidget*>(watched);
    if (box == nullptr || box->hasFocus()) {
        return false;
    }
    // The enclosing scroll area scrolls instead. Handed over directly: Qt
    // passes on to the parents only the wheel events of the window system.
    for (QWidget* parent = box->parentWidget(); parent != nullptr;
         parent = parent->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(parent)) {
            QCoreApplication::sendEvent(area->viewport(), event);
            return true;
        }
    }
    event->ignore();
    return true;
}

} // namespace kestrune
