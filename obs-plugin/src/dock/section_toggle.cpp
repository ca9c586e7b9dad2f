/*
 * Draws a checkable title as an arrow followed by wrapped text, and reports sizes to match.
 * Measuring and painting share the same arrow size, margins and text width, so the lines counted
 * in heightForWidth are the lines that paintEvent draws. A change to the spacing has to reach
 * sizeHint and minimumSizeHint as well, which add up the same parts.
 */
#include "dock/section_toggle.hpp"

#include "dock/wrapped_text.hpp"

#include <QFontMetrics>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <algorithm>

namespace kestrune {
namespace {

constexpr int margin = 3;
constexpr int gap = 4;
// The narrowest a title's line gets; its words wrap below that.
constexpr int narrowestText = 80;

} // namespace

SectionToggle::SectionToggle(QWidget* parent) : QToolButton(parent) {
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int SectionToggle::arrowSize() const {
    return fontMetrics().height() * 2 / 3;
}

// What the margins, arrow and gap leave: with a font height of 18 the arrow is 12, so a width of
// 100 leaves 78. The floor of 1 keeps the line width positive in a very narrow toggle.
int SectionToggle::textWidth(int width) const {
    return std::max(1, width - 2 * margin - arrowSize() - gap);
}

QSize SectionToggle::sizeHint() const {
    const int text = fontMetrics().horizontalAdvance(withoutMnemonic(this->text()));
    // The extra pixel leaves the title slightly more than its measured width, so it stays on one
    // line at this size.
    return {2 * margin + arrowSize() + gap + text + 1, fontMetrics().height() + 2 * margin};
}

QSize SectionToggle::minimumSizeHint() const {
    const int width = 2 * margin + arrowSize() + gap + narrowestText;
    return {width, heightForWidth(width)};
}

bool SectionToggle::hasHeightForWidth() const {
    return true;
}

int SectionToggle::heightForWidth(int width) const {
    const int text = wrappedHeight(withoutMnemonic(this->text()), font(), textWidth(width));
    return std::max(text, fontMetrics().height()) + 2 * margin;
}

void SectionToggle::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    if ((option.state & QStyle::State_MouseOver) != 0 && isEnabled()) {
        painter.drawPrimitive(QStyle::PE_PanelButtonTool, option);
    }
    QStyleOption arrow;
    arrow.initFrom(this);
    const int size = arrowSize();
    // Centred on the first line of text, not on the whole toggle, so the arrow stays beside the
    // start of a wrapped title.
    arrow.rect = QRect(margin, (fontMetrics().height() - size) / 2 + margin, size, size);
    painter.drawPrimitive(
        isChecked() ? QStyle::PE_IndicatorArrowDown : QStyle::PE_IndicatorArrowRight, arrow);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    drawWrapped(painter, withoutMnemonic(text()), font(), textWidth(width()),
                QPointF(margin + size + gap, margin));
}

} // namespace kestrune
