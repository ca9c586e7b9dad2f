/*
 * Filters the host's list of other hotkey bindings down to those whose key and modifier word both
 * equal the given combination, and collects their descriptions.
 */
#include "hotkey/hotkey_conflicts.hpp"

namespace kestrune {

QStringList hotkeyConflicts(const ObsHost& host, KeyCombination combination) {
    QStringList conflicts;
    for (const OtherHotkeyBinding& other : host.otherHotkeyBindings()) {
        if (other.combination.key != combination.key ||
            other.combination.modifiers != combination.modifiers) {
            continue;
        }
        conflicts << other.description.value_or(QStringLiteral("another OBS hotkey"));
    }
    return conflicts;
}

} // namespace kestrune
