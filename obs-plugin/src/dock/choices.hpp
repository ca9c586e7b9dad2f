// The clip preferences' choice lists and the small routines that move keys
// between a list, a choice box and the service's JSON.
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

// What the boxes hold before the account's own lists arrive.
const ChoiceTable& layoutChoices();
const ChoiceTable& styleChoices();
const ChoiceTable& fontChoices();
const ChoiceTable& positionChoices();

// The clip lengths offered, in seconds.
const std::vector<int>& clipLengths();
inline constexpr int defaultClipLength = 60;

// The style key that means a Short without captions.
inline constexpr const char* noCaptionsKey = "none";

// Replaces the box's items with the table's labels, each key as its user
// data, and selects the first.
void fillFromTable(QComboBox* box, const ChoiceTable& table);

// Makes the first item whose key is exactly `key` current; an empty or
// unknown key leaves the selection as it is.
void selectKey(QComboBox* box, const QString& key);

// The table's label for `key`, or the key itself when the table lacks it.
QString labelFor(const ChoiceTable& table, const QString& key);

// The service's list of keys: an array's elements as strings (anything but a
// string gives ""), in order; not an array gives no keys. Lists longer than
// `maxServiceKeys` are cut there, so a runaway reply cannot flood a box.
inline constexpr int maxServiceKeys = 256;
QStringList jsonStringList(const QJsonValue& value);

} // namespace kestrune
