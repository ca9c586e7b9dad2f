// A Qt key press as a libobs key combination.
#pragma once

#include "host/obs_host.hpp"

#include <Qt>

class QKeyEvent;

namespace kestrune {

// libobs's interaction flags for Qt's Control, Shift, Alt and Meta modifiers.
std::uint32_t modifiersFromQt(Qt::KeyboardModifiers modifiers);

// The libobs key of a press: from the platform key code when libobs knows
// it, else from letters, digits, F1 to F24 and a few named keys; 0 otherwise.
std::int32_t obsKeyFromEvent(const ObsHost& host, const QKeyEvent& event);

} // namespace kestrune
