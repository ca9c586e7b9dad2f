/*
 * Walks the widget tree under the dock and turns it into one JSON object that describes the layout
 * as it stands at the moment of the call. The dock's first scroll area is looked up before the
 * walk, because its viewport and content widget are containers to leave out and also decide which
 * controls count as scrolled. Every other descendant visible within the dock is kept unless it is
 * an inner part of a composite control, and its position is mapped to the dock's top left corner.
 * The dock's size, its place on the screen and, when there is a scroll area, the sideways
 * scrolling figures are added last. The dock is only read, through a const reference, and nothing
 * is kept between calls.
 */
#include "dock/dock_geometry.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

namespace kestrune {
namespace {

// A part of a composite control (a box's line edit, a list's viewport) is
// the control's business, not the dock's.
bool isInnerPart(const QWidget& dock, const QWidget* widget) {
    // Scroll bars are skipped wherever they sit. Qt gives its own helper widgets names that begin
    // with "qt_", so a control of the dock with such a name would be missing from the answer.
    if (qobject_cast<const QScrollBar*>(widget) != nullptr ||
        widget->objectName().startsWith(QLatin1String("qt_"))) {
        return true;
    }
    // The climb stops at the dock, so whatever the dock itself is placed in can't make its
    // controls look like inner parts. The control itself isn't tested either: a combo box is
    // reported, its line edit is not.
    for (const QWidget* up = widget->parentWidget(); up != nullptr && up != &dock;
         up = up->parentWidget()) {
        if (qobject_cast<const QComboBox*>(up) != nullptr ||
            qobject_cast<const QAbstractSpinBox*>(up) != nullptr ||
            qobject_cast<const QAbstractItemView*>(up) != nullptr) {
            return true;
        }
    }
    return false;
}

// How wide the widget must be for its text to show whole.
int neededWidth(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        // A wrapping label still needs its longest word.
        return label->wordWrap() ? label->minimumSizeHint().width() : label->sizeHint().width();
    }
    return widget->minimumSizeHint().width();
}

// QAbstractButton also covers check boxes and radio buttons. A widget of another kind, such as a
// spin box or a list, is still reported but with an empty text.
QString shownText(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        return label->text();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        return button->text();
    }
    if (const auto* box = qobject_cast<const QComboBox*>(widget)) {
        return box->currentText();
    }
    return {};
}

} // namespace

QJsonObject dockGeometry(const QWidget& dock) {
    // findChild searches all levels and gives null when there is no scroll area. The answer then
    // has no "viewport" and no "horizontal_range", and each widget says "scrolled": false.
    const auto* scroll = dock.findChild<QScrollArea*>();
    const QWidget* viewport = scroll != nullptr ? scroll->viewport() : nullptr;
    QJsonArray widgets;
    for (const QWidget* widget : dock.findChildren<QWidget*>()) {
        // isVisibleTo asks whether the widget would show if the dock were shown, so a hidden dock
        // still reports its controls, while those inside a hidden parent are left out.
        if (!widget->isVisibleTo(&dock) || widget == viewport || widget == scroll ||
            (scroll != nullptr && widget == scroll->widget()) || isInnerPart(dock, widget)) {
            continue;
        }
        // The mapping includes the current scroll offset, so a control scrolled out of sight has a
        // y that is negative or beyond the dock's height.
        const QPoint at = widget->mapTo(&dock, QPoint(0, 0));
        // A control is cut when "needs" exceeds "width": a button 80 wide that needs 95 lacks 15
        // pixels.
        widgets.append(QJsonObject{
            {QStringLiteral("name"), widget->objectName()},
            {QStringLiteral("class"), QString::fromUtf8(widget->metaObject()->className())},
            {QStringLiteral("text"), shownText(widget)},
            {QStringLiteral("x"), at.x()},
            {QStringLiteral("y"), at.y()},
            {QStringLiteral("width"), widget->width()},
            {QStringLiteral("height"), widget->height()},
            {QStringLiteral("needs"), neededWidth(widget)},
            {QStringLiteral("scrolled"), viewport != nullptr && viewport->isAncestorOf(widget)},
        });
    }
    const QPoint onScreen = dock.mapToGlobal(QPoint(0, 0));
    QJsonObject shape{{QStringLiteral("width"), dock.width()},
                      {QStringLiteral("height"), dock.height()},
                      {QStringLiteral("screen_x"), onScreen.x()},
                      {QStringLiteral("screen_y"), onScreen.y()},
                      {QStringLiteral("widgets"), widgets}};
    if (viewport != nullptr) {
        shape.insert(QStringLiteral("viewport"),
                     QJsonObject{{QStringLiteral("x"), viewport->mapTo(&dock, QPoint(0, 0)).x()},
                                 {QStringLiteral("width"), viewport->width()}});
        // This is 0 when the content fits the viewport's width. A content 340 wide in a viewport
        // of 300 gives 40.
        shape.insert(QStringLiteral("horizontal_range"),
                     scroll->horizontalScrollBar()->maximum() -
                         scroll->horizontalScrollBar()->minimum());
    }
    return shape;
}

} // namespace kestrune
