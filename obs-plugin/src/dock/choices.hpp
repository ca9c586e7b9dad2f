// The built-in choice lists of the clip preferences: what the boxes hold
// before the account's own lists arrive.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

class QComboBox;
class QJsonValue;

namespace kestrune {

struct Choice {
    const char* key;
    const char* label;
};
using ChoiceTable = std::vector<Choice>;

const ChoiceTable& layoutChoices();
const ChoiceTable& styleChoices();
const ChoiceTable& fontChoices();
const ChoiceTable& positionChoices();

// The clip lengths offered, in seconds.
const std::vector<int>& clipLengths();
inline constexpr int defaultClipLength = 60;

// Replaces the box's items with the table's labels, each key as its user data.
void fillFromTable(QComboBox* box, const ChoiceTable& table);

// The label of `key` in `table`; the key itself when the table lacks it.
QString labelFor(const ChoiceTable& table, const QString& key);

// A JSON value as strings: anything but an array gives none, and an element
// that is not a string gives the empty string.
QStringList jsonStringList(const QJsonValue& value);

// Makes the first item whose data is `key` current; nothing when `key` is
// empty or no item has it.
void selectKey(QComboBox* box, const QString& key);

} // namespace kestrune
