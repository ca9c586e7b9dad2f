// Clip length and the "Layout & captions" section: the five choice boxes and
// the caption preview. Keeping the choices in settings.json, decorating them
// and fetching the preview come with the preferences work.
#include "dock/choices.hpp"
#include "dock/kestrune_dock.hpp"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

using kestrune::fillFromTable;

void KestruneDock::buildClipLength(QVBoxLayout* content) {
    auto* form = new QFormLayout();
    form->setContentsMargins(0, 0, 0, 0);
    form->setVerticalSpacing(3);
    seconds = new QComboBox(this);
    seconds->setObjectName(QStringLiteral("seconds"));
    for (const int length : kestrune::clipLengths()) {
        seconds->addItem(QStringLiteral("Last %1 s").arg(length), length);
    }
    seconds->setCurrentIndex(seconds->findData(kestrune::defaultClipLength));
    form->addRow(QStringLiteral("Clip length"), seconds);
    content->addLayout(form);
}

void KestruneDock::buildStyleSection(QVBoxLayout* content) {
    QWidget* body = addSection(content, QStringLiteral("Layout && captions"),
                               QStringLiteral("styleSection"), this);
    auto* form = new QFormLayout(body);
    form->setContentsMargins(6, 0, 0, 2);
    form->setVerticalSpacing(3);

    const auto box = [body](const char* name, const kestrune::ChoiceTable& table) {
        auto* combo = new QComboBox(body);
        combo->setObjectName(QString::fromUtf8(name));
        fillFromTable(combo, table);
        return combo;
    };
    layout = box("layout", kestrune::layoutChoices());
    style = box("style", kestrune::styleChoices());
    font = box("font", kestrune::fontChoices());
    pos = box("pos", kestrune::positionChoices());
    form->addRow(QStringLiteral("Layout"), layout);
    form->addRow(QStringLiteral("Caption style"), style);
    form->addRow(QStringLiteral("Font"), font);
    form->addRow(QStringLiteral("Caption position"), pos);

    preview = new QLabel(body);
    preview->setObjectName(QStringLiteral("preview"));
    preview->setAlignment(Qt::AlignCenter);
    preview->hide();
    form->addRow(preview);

    previewTimer = new QTimer(this);
    previewTimer->setObjectName(QStringLiteral("previewTimer"));
    previewTimer->setSingleShot(true);
    connect(previewTimer, &QTimer::timeout, this, &KestruneDock::refreshPreview);
}

void KestruneDock::loadPrefs() {
    // settings.json is not read yet: the boxes keep their built-in defaults.
}

void KestruneDock::savePrefs() {
    // settings.json is not written yet.
}

void KestruneDock::fillChoices(QComboBox* box, const QStringList& keys, const QString& preferred) {
    if (keys.isEmpty()) {
        return;
    }
    const QString remembered = box->currentData().toString();
    const kestrune::ChoiceTable* table = box == layout  ? &kestrune::layoutChoices()
                                         : box == style ? &kestrune::styleChoices()
                                         : box == font  ? &kestrune::fontChoices()
                                                        : nullptr;
    box->clear();
    for (const QString& key : keys) {
        box->addItem(table == nullptr ? key : kestrune::labelFor(*table, key), key);
    }
    box->setCurrentIndex(0);
    kestrune::selectKey(box, preferred.isEmpty() ? remembered : preferred);
}

void KestruneDock::decorateChoices() {
    // Captions-off and font-face decoration are not built yet.
}

void KestruneDock::refreshPreview() {
    // The caption preview is not fetched yet.
}
