// Inside a scroll area the mouse wheel belongs to the scrolling: a spin box
// or combo box the pointer passes over keeps its value unless the user gave
// it keyboard focus first.
#pragma once

#include <QObject>

class QWidget;

namespace kestrune {

class WheelGuard : public QObject {
    Q_OBJECT

  public:
    // Guards every spin box and combo box under `root` that exists now; the
    // guard is a child of `root`.
    static void protect(QWidget* root);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    using QObject::QObject;
};

} // namespace kestrune
