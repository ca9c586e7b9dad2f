/*
 * Translates Qt key input into libobs terms: one function maps modifier flags to interaction bits,
 * the other finds the key number. The key lookup tries the platform's virtual key code first and
 * falls back to Qt's key, from which it builds an "OBS_KEY_" name for the host to resolve.
 */
#include "hotkey/key_from_event.hpp"

#include <QKeyEvent>

namespace kestrune {

std::uint32_t modifiersFromQt(Qt::KeyboardModifiers modifiers) {
    std::uint32_t flags = 0;
    if (modifiers.testFlag(Qt::ControlModifier)) {
        flags |= controlModifier;
    }
    if (modifiers.testFlag(Qt::ShiftModifier)) {
        flags |= shiftModifier;
    }
    if (modifiers.testFlag(Qt::AltModifier)) {
        flags |= altModifier;
    }
    if (modifiers.testFlag(Qt::MetaModifier)) {
        flags |= commandModifier;
    }
    return flags;
}

std::int32_t obsKeyFromEvent(const ObsHost& host, const QKeyEvent& event) {
    // Zero means Qt has no native code for this event; a code the host maps to 0 also falls
    // through to the name lookup below.
    if (event.nativeVirtualKey() != 0) {
        if (const std::int32_t key = host.keyFromVirtualKey(event.nativeVirtualKey()); key != 0) {
            return key;
        }
    }
    const int qtKey = event.key();
    const auto named = [&host](const QString& suffix) {
        return host.keyFromName(QStringLiteral("OBS_KEY_") + suffix);
    };
    // Qt's letter keys are contiguous, so the offset from Key_A picks the letter: Key_C is offset
    // 2 and gives "OBS_KEY_C".
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) {
        return named(QString(QLatin1Char(static_cast<char>('A' + (qtKey - Qt::Key_A)))));
    }
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) {
        return named(QString::number(qtKey - Qt::Key_0));
    }
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) {
        // The + 1 is needed because Key_F1 has offset 0: Key_F5 has offset 4 and gives
        // "OBS_KEY_F5".
        return named(QStringLiteral("F") + QString::number(qtKey - Qt::Key_F1 + 1));
    }
    static const struct {
        int qtKey;
        const char* suffix;
    } fixedKeys[] = {
        {Qt::Key_Space, "SPACE"},       {Qt::Key_Insert, "INSERT"}, {Qt::Key_Pause, "PAUSE"},
        {Qt::Key_Home, "HOME"},         {Qt::Key_End, "END"},       {Qt::Key_PageUp, "PAGEUP"},
        {Qt::Key_PageDown, "PAGEDOWN"},
    };
    for (const auto& fixed : fixedKeys) {
        if (fixed.qtKey == qtKey) {
            return named(QString::fromLatin1(fixed.suffix));
        }
    }
    return 0;
}

} // namespace kestrune
