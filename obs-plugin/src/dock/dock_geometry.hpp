// Where each visible control of the dock sits and how wide its text needs
// it to be: what the "GetDockLayout" vendor request answers, so that a
// support question ("the button is cut") can be checked in the user's own
// OBS, theme and font.
#pragma once

#include <QJsonObject>

class QWidget;

namespace kestrune {

// {"width", "height": the dock's size, "screen_x", "screen_y": where its
// top left corner is on the screen, "viewport": {"x", "width"}: the
// scroll area's visible part, "horizontal_range": how far it scrolls
// sideways, "widgets": [{"name", "class", "text", "x", "y", "width",
// "height", "needs": the width its text needs, "scrolled": inside the
// scroll area}]}, every position in the dock's own coordinates.
QJsonObject dockGeometry(const QWidget& dock);

} // namespace kestrune
