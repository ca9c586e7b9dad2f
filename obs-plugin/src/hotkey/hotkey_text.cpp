/*
 * Turns key combinations into readable text: currentHotkeyText formats each binding with comboText
 * and joins the results that are not empty. Key names come from the host, while modifier names
 * come from a fixed table here.
 */
#include "hotkey/hotkey_text.hpp"

#include <QStringList>

namespace kestrune {

QString comboText(const ObsHost& host, KeyCombination combination) {
    if (combination.empty()) {
        return {};
    }
    // Table order sets the output order whatever the bit values: modifiers 6 (shift 2 plus control
    // 4) gives "Ctrl+Shift".
    static const struct {
        std::uint32_t bit;
        const char* name;
    } modifierNames[] = {{controlModifier, "Ctrl"},
                         {altModifier, "Alt"},
                         {shiftModifier, "Shift"},
                         {commandModifier, "Win"}};
    QStringList parts;
    for (const auto& modifier : modifierNames) {
        if ((combination.modifiers & modifier.bit) != 0) {
            parts << QString::fromUtf8(modifier.name);
        }
    }
    // Modifiers with key 0 yield the modifiers alone, such as "Ctrl".
    if (combination.key != 0) {
        QString name = host.keyName(combination.key);
        const QString prefix = QStringLiteral("OBS_KEY_");
        if (name.startsWith(prefix)) {
            name.remove(0, prefix.size());
        }
        parts << name;
    }
    return parts.join(QLatin1Char('+'));
}

QString currentHotkeyText(const ObsHost& host) {
    QStringList texts;
    for (const KeyCombination& binding : host.clipHotkeyBindings()) {
        if (QString text = comboText(host, binding); !text.isEmpty()) {
            texts << text;
        }
    }
    return texts.join(QStringLiteral(", "));
}

} // namespace kestrune
