/*
 * Holds the built-in lists of clip preferences and moves their keys in and out of combo boxes.
 * Each entry pairs a key, which is stored and compared, with a label, which is shown. A box is
 * filled from a table first, and a saved key can then be selected in it; lists of keys are read
 * from JSON separately.
 */
#include "dock/choices.hpp"

#include "kestrune/clip_length.hpp"

#include <QComboBox>
#include <QJsonArray>
#include <QJsonValue>

namespace kestrune {

const ChoiceTable& layoutChoices() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const ChoiceTable table{{"vtuber-bubble", "Bubble"},
                                   {"vtuber", "Face panel"},
                                   {"facecam", "Facecam"},
                                   {"podcast", "Podcast"},
                                   {"gameplay", "Gameplay only"}};
    return table;
}

const ChoiceTable& styleChoices() {
    static const ChoiceTable table{{"onyx", "Onyx"},
                                   {"neon", "Neon"},
                                   {"clean", "Clean"},
                                   {"meme", "Bold Meme"},
                                   {noCaptionsKey, "None"}};
    return table;
}

const ChoiceTable& fontChoices() {
    static const ChoiceTable table{{"bebas", "Bebas Neue"},
                                   {"montserrat", "Montserrat"},
                                   {"inter", "Inter"},
                                   {"bangers", "Bangers"}};
    return table;
}

const ChoiceTable& positionChoices() {
    static const ChoiceTable table{
        {"auto", "Auto"}, {"top", "Top"}, {"middle", "Middle"}, {"bottom", "Bottom"}};
    return table;
}

const std::vector<int>& clipLengths() {
    static const std::vector<int> lengths{30, 60, 90, MAX_CLIP_SECONDS};
    return lengths;
}

void fillFromTable(QComboBox* box, const ChoiceTable& table) {
    box->clear();
    for (const Choice& choice : table) {
        // The key goes into the item's default data role, Qt::UserRole, which is where selectKey
        // searches.
        box->addItem(QString::fromUtf8(choice.label), QString::fromUtf8(choice.key));
    }
    box->setCurrentIndex(0);
}

void selectKey(QComboBox* box, const QString& key) {
    if (key.isEmpty()) {
        return;
    }
    // An exact match: "Neon" is not "neon".
    const int index = box->findData(key, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // findData gives -1 for an unknown key; passing that on would clear the selection.
    if (index >= 0) {
        box->setCurrentIndex(index);
    }
}

QString labelFor(const ChoiceTable& table, const QString& key) {
    for (const Choice& choice : table) {
        if (key == QString::fromUtf8(choice.key)) {
            return QString::fromUtf8(choice.label);
        }
    }
    // A key the table does not know is still shown, as its raw text.
    return key;
}

QStringList jsonStringList(const QJsonValue& value) {
    QStringList keys;
    const QJsonArray array = value.toArray();
    for (const QJsonValue& element : array) {
        // Checked before appending, so a list of 300 elements gives exactly the first 256.
        if (keys.size() == maxServiceKeys) {
            break;
        }
        keys << element.toString();
    }
    return keys;
}

} // namespace kestrune
