// How long one helper run may last, by its operation: a helper that never
// exits must not hold its operation (and its "in flight" state) forever.
#pragma once

#include <QStringList>
#include <chrono>

namespace kestrune {

// The deadline of a run whose command line is `arguments` (its first one
// names the operation). Each is well past the helper's own limits for that
// operation, so only a stuck helper reaches it.
std::chrono::milliseconds helperDeadline(const QStringList& arguments);

} // namespace kestrune
