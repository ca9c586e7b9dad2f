// The mouse wheel over the dock scrolls it; a choice box keeps its value
// unless the user gave it the keyboard focus first.
#include "dock/kestrune_dock.hpp"
#include "stand_in_host.hpp"

#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace {

// One notch of the wheel, away from the user, over the middle of `widget`.
void wheelDown(QWidget* widget) {
    const QPointF centre(widget->width() / 2.0, widget->height() / 2.0);
    // Qt counts wheel turns in eighths of a degree, so 120 is one notch of 15 degrees. The
    // negative sign scrolls down: it raises the scroll bar's value and moves a choice box to its
    // next entry.
    QWheelEvent wheel(centre, widget->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // sendEvent delivers before it returns, so callers can check values at once. A wheel event
    // that the widget ignores goes on to its parents, which is how it can reach the scroll area.
    QApplication::sendEvent(widget, &wheel);
}

class DockWheel : public ::testing::Test {
  protected:
    void SetUp() override {
        qputenv("KESTRUNE_HELPER", "/no/such/helper");
        dock.resize(300, 220);
        dock.show();
        QApplication::setActiveWindow(&dock);
        // Lets the show and the layout take effect before a test reads the scroll range or sets
        // the focus.
        QApplication::processEvents();
        scroll = dock.findChild<QScrollArea*>(QStringLiteral("dockScroll"))->verticalScrollBar();
    }

    kestrune::testing::StandInHost host;
    // Built from host, so it must stay declared after it: members are destroyed in reverse order,
    // the dock first.
    KestruneDock dock{host};
    QScrollBar* scroll = nullptr;
};

TEST_F(DockWheel, AnUnfocusedBoxPassesTheWheelToTheScrollArea) {
    auto* seconds = dock.findChild<QComboBox*>(QStringLiteral("seconds"));
    ASSERT_GT(scroll->maximum(), 0) << "the dock must be shorter than its content";
    const int index = seconds->currentIndex();
    wheelDown(seconds);
    EXPECT_EQ(seconds->currentIndex(), index);
    EXPECT_GT(scroll->value(), 0);
    EXPECT_FALSE(seconds->hasFocus());
}

TEST_F(DockWheel, AFocusedBoxTakesTheWheel) {
    auto* seconds = dock.findChild<QComboBox*>(QStringLiteral("seconds"));
    seconds->setFocus();
    ASSERT_TRUE(seconds->hasFocus());
    const int index = seconds->currentIndex();
    wheelDown(seconds);
    // The wheel went down, so the next entry is chosen. This needs a starting entry that is not
    // the last.
    EXPECT_EQ(seconds->currentIndex(), index + 1);
    EXPECT_EQ(scroll->value(), 0);
}

TEST_F(DockWheel, SpinBoxesAreGuardedToo) {
    for (QSpinBox* spin : dock.findChildren<QSpinBox*>()) {
        SCOPED_TRACE(spin->objectName().toStdString());
        const int value = spin->value();
        wheelDown(spin);
        EXPECT_EQ(spin->value(), value);
    }
}

} // namespace
