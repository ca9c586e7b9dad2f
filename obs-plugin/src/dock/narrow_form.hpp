// Forms and choice boxes for a narrow dock: a field goes under its label when
// both do not fit side by side, and a choice box shows a long label
// shortened rather than widening the dock past its edge.
#pragma once

class QComboBox;
class QFormLayout;
class QWidget;

namespace kestrune {

QFormLayout* narrowForm(QWidget* parent);
void fitNarrowDock(QComboBox* box);

} // namespace kestrune
