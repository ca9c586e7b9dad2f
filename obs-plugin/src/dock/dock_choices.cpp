// Clip length and the "Layout & captions" section: the five choice boxes,
// keeping the choices in settings.json, the account's own lists, and the
// caption preview.
#include "dock/choices.hpp"
#include "dock/kestrune_dock.hpp"
#include "dock/module_settings.hpp"
#include "dock/narrow_form.hpp"
#include "dock/qt_compat.hpp"
#include "runner/helper_runner.hpp"

#include <QComboBox>
#include <QFileInfo>
#include <QFont>
#include <QFontInfo>
#include <QFormLayout>
#include <QImage>
#include <QImageReader>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <cstdint>

using kestrune::fillFromTable;
using kestrune::selectKey;

namespace {

// About the shape of a Short, small enough for a dock.
constexpr int previewWidth = 160;
constexpr int previewHeight = 284;
// A preview is a few hundred pixels a side; anything past this is not one,
// and decoding it would only tie up OBS's UI thread and memory.
constexpr qint64 maxPreviewPixels = 4096 * 4096;
// "seconds" as libobs reads an integer: a number's whole part, cut to 32
// bits; anything else (missing, a string, out of range) reads as 0.
int storedSeconds(const QJsonValue& value) {
    if (!value.isDouble()) {
        return 0;
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) {
        return 0;
    }
    return static_cast<std::int32_t>(static_cast<std::int64_t>(number));
}

QString currentKey(const QComboBox* box) {
    return box->currentData(Qt::UserRole).toString();
}

// The image named by a "preview" event, or a null image when the event
// names none or the file is not a usable image.
QImage previewImage(const QJsonObject& event) {
    const QJsonValue path = event.value(QStringLiteral("path"));
    if (!path.isString() || path.toString().isEmpty()) {
        return {};
    }
    QImageReader reader(path.toString());
    reader.setDecideFormatFromContent(true);
    // Formats that cannot tell their size before decoding are read as they are.
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() > maxPreviewPixels) {
        return {};
    }
    return reader.read();
}

} // namespace

void KestruneDock::buildClipLength(QVBoxLayout* content) {
    QFormLayout* form = kestrune::narrowForm(nullptr);
    form->setContentsMargins(0, 0, 0, 0);
    seconds = new QComboBox(this);
    seconds->setObjectName(QStringLiteral("seconds"));
    kestrune::fitNarrowDock(seconds);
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
    QFormLayout* form = kestrune::narrowForm(body);
    form->setContentsMargins(6, 0, 0, 2);

    const auto box = [body](const char* name, const kestrune::ChoiceTable& table) {
        auto* combo = new QComboBox(body);
        combo->setObjectName(QString::fromUtf8(name));
        kestrune::fitNarrowDock(combo);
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
    const std::optional<QJsonObject> stored = kestrune::readSettings(obsHost);
    if (!stored) {
        return;
    }
    int length = storedSeconds(stored->value(QStringLiteral("seconds")));
    if (length == 0) {
        length = kestrune::defaultClipLength;
    }
    int index = seconds->findData(length);
    if (index < 0) {
        index = seconds->findData(kestrune::defaultClipLength);
    }
    seconds->setCurrentIndex(index);

    savedLayout = stored->value(QStringLiteral("layout")).toString();
    savedStyle = stored->value(QStringLiteral("style")).toString();
    savedFont = stored->value(QStringLiteral("font")).toString();
    selectKey(layout, savedLayout);
    selectKey(style, savedStyle);
    selectKey(font, savedFont);
    selectKey(pos, stored->value(QStringLiteral("caption_position")).toString());
}

void KestruneDock::savePrefs() {
    savedLayout = currentKey(layout);
    savedStyle = currentKey(style);
    savedFont = currentKey(font);
    const int length = seconds->currentData().toInt();
    const QString position = currentKey(pos);
    // Read-modify-write: the hotkey keys in the same file stay as they are.
    kestrune::updateSettings(obsHost, [&](QJsonObject& settings) {
        settings.insert(QStringLiteral("seconds"), length);
        settings.insert(QStringLiteral("layout"), savedLayout);
        settings.insert(QStringLiteral("style"), savedStyle);
        settings.insert(QStringLiteral("font"), savedFont);
        settings.insert(QStringLiteral("caption_position"), position);
    });
}

void KestruneDock::fillChoices(QComboBox* box, const QStringList& keys, const QString& preferred) {
    if (keys.isEmpty()) {
        return;
    }
    const QString remembered = currentKey(box);
    const kestrune::ChoiceTable* table = nullptr;
    if (box == layout) {
        table = &kestrune::layoutChoices();
    } else if (box == style) {
        table = &kestrune::styleChoices();
    } else if (box == font) {
        table = &kestrune::fontChoices();
    }
    box->clear();
    for (const QString& key : keys) {
        box->addItem(table != nullptr ? kestrune::labelFor(*table, key) : key, key);
    }
    box->setCurrentIndex(0);
    selectKey(box, preferred.isEmpty() ? remembered : preferred);
}

void KestruneDock::decorateChoices() {
    const QString none = QString::fromUtf8(kestrune::noCaptionsKey);
    // A service list without "none" still offers captions off, last.
    if (style->findData(none) < 0) {
        style->addItem(QStringLiteral("None"), none);
    }
    if (currentKey(style) == none) {
        pos->setEnabled(false);
        pos->setToolTip(QStringLiteral("No captions with style None"));
    } else {
        pos->setEnabled(true);
        pos->setToolTip(QStringLiteral("Where captions sit on the Short"));
    }

    // Each installed font shows its own name in its own face.
    const QStringList families = kestrune::qtcompat::fontFamilies();
    qreal pointSize = font->font().pointSizeF();
    if (pointSize <= 0) {
        pointSize = QFontInfo(font->font()).pointSizeF();
    }
    for (int index = 0; index < font->count(); ++index) {
        const QString family = font->itemText(index);
        if (!families.contains(family, Qt::CaseInsensitive)) {
            continue;
        }
        QFont face(family);
        face.setPointSizeF(pointSize + 1.0);
        font->setItemData(index, face, Qt::FontRole);
    }
}

void KestruneDock::refreshPreview() {
    // Other runs already tell the user about a missing helper.
    if (!QFileInfo::exists(kestrune::helperPath(obsHost))) {
        return;
    }
    previewRuns.request();
}

void KestruneDock::startPreviewRun(std::function<void()> ended) {
    // Read when the run starts: a follow-up shows the latest choices.
    const QStringList arguments{QStringLiteral("--preview"),
                                QStringLiteral("--layout"),
                                currentKey(layout),
                                QStringLiteral("--style"),
                                currentKey(style),
                                QStringLiteral("--font"),
                                currentKey(font),
                                QStringLiteral("--caption-position"),
                                currentKey(pos)};
    (void)kestrune::runHelper(
        this, arguments,
        [this](const QJsonObject& event) {
            if (event.value(QStringLiteral("event")).toString() != QLatin1String("preview")) {
                return;
            }
            const QImage image = previewImage(event);
            if (image.isNull()) {
                preview->hide();
                return;
            }
            preview->setPixmap(QPixmap::fromImage(image.scaled(
                previewWidth, previewHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
            preview->show();
        },
        [ended](int) { ended(); }, ended);
}
