/*
 * Keeps a copy of the hotkey binding in the module's settings and hands it back to the host when
 * none is bound. saveHotkey stores the array that bindingArray builds, and restoreSavedHotkey
 * passes that same array to the host's loader, so both sides depend on one format.
 */
#include "hotkey/saved_hotkey.hpp"

#include "dock/module_settings.hpp"
#include "hotkey/hotkey_text.hpp"

#include <QJsonObject>

namespace kestrune {
namespace {

const QString hotkeyKey = QStringLiteral("hotkey");

} // namespace

QJsonArray bindingArray(const ObsHost& host, KeyCombination combination) {
    const auto has = [&combination](std::uint32_t bit) {
        return (combination.modifiers & bit) != 0;
    };
    // The key is stored by its libobs name rather than its number, and each modifier bit becomes
    // its own boolean: modifiers 6 sets shift and control.
    return QJsonArray{QJsonObject{
        {QStringLiteral("shift"), has(shiftModifier)},
        {QStringLiteral("control"), has(controlModifier)},
        {QStringLiteral("alt"), has(altModifier)},
        {QStringLiteral("command"), has(commandModifier)},
        {QStringLiteral("key"), host.keyName(combination.key)},
    }};
}

void saveHotkey(ObsHost& host, KeyCombination combination) {
    const QJsonArray bindings = bindingArray(host, combination);
    updateSettings(host, [&bindings](QJsonObject& settings) {
        settings.insert(hotkeyKey, bindings);
        settings.insert(QStringLiteral("hotkey_offered"), true);
    });
}

void restoreSavedHotkey(ObsHost& host) {
    // A binding OBS already holds (from the scene collection) wins.
    if (!host.clipHotkeyRegistered() || !currentHotkeyText(host).isEmpty()) {
        return;
    }
    const std::optional<QJsonObject> settings = readSettings(host);
    if (!settings) {
        return;
    }
    // A missing key or a value that is not an array reads as an empty array, and then nothing is
    // loaded.
    const QJsonArray saved = settings->value(hotkeyKey).toArray();
    if (!saved.isEmpty()) {
        host.loadClipHotkey(saved);
    }
}

} // namespace kestrune
