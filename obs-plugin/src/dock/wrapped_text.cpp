/*
 * Measures and draws wrapped text through one shared layout routine, so a height measured for a
 * width holds for text drawn at that width.
 */
#include "dock/wrapped_text.hpp"

#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <cmath>

namespace kestrune {
namespace {

int layOut(QTextLayout& layout, int width) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    // Each line needs its width before the next is created, because that decides where the next
    // one starts. An invalid line means the text is used up.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    // Rounded up so the last line is not cut: 33.2 becomes 34.
    return static_cast<int>(std::ceil(height));
}

} // namespace

int wrappedHeight(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    return layOut(layout, width);
}

void drawWrapped(QPainter& painter, const QString& text, const QFont& font, int width,
                 QPointF topLeft) {
    QTextLayout layout(text, font);
    (void)layOut(layout, width);
    layout.draw(&painter, topLeft);
}

QString withoutMnemonic(const QString& text) {
    QString shown;
    shown.reserve(text.size());
    const auto length = static_cast<int>(text.size());
    for (int index = 0; index < length; ++index) {
        // Skips the marker and keeps the character after it: "Save && &Quit" becomes "Save &
        // Quit". A lone "&" at the very end is kept.
        if (text.at(index) == QLatin1Char('&') && index + 1 < length) {
            ++index;
        }
        shown += text.at(index);
    }
    return shown;
}

} // namespace kestrune
