// The built-in choice lists of the clip preferences: what the boxes hold
// before the account's own lists arrive.
#pragma once

#include <QString>
#include <vector>

class QComboBox;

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

} // namespace kestrune
