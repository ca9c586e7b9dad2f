#include "dock/wrapping_button.hpp"

#include <QFontMetrics>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>

namespace kestrune {
namespace {

// Narrow enough for any dock; a word longer than the line breaks rather than
// widening it.
constexpr int narrowestText = 80;

// Lays `text` out in lines of `width`, breaking at words where it can and
// anywhere else where it must; the height it takes.
int layOut(QTextLayout& layout, int width) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return static_cast<int>(std::ceil(height));
}

} // namespace

WrappingButton::WrappingButton(QWidget* parent) : QPushButton(parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QSize WrappingButton::frame() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, QSize(0, 0), this);
}

QSize WrappingButton::sizeHint() const {
    const QSize text = fontMetrics().size(Qt::TextSingleLine, this->text());
    return frame() + QSize(text.width() + 2, std::max(text.height(), fontMetrics().height()));
}

QSize WrappingButton::minimumSizeHint() const {
    const int width = frame().width() + narrowestText;
    return {width, heightForWidth(width)};
}

bool WrappingButton::hasHeightForWidth() const {
    return true;
}

int WrappingButton::heightForWidth(int width) const {
    const QSize around = frame();
    QTextLayout layout(text(), font());
    const int textHeight = layOut(layout, std::max(1, width - around.width()));
    return around.height() + std::max(textHeight, fontMetrics().height());
}

void WrappingButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);

    const QSize around = frame();
    const int left = around.width() / 2;
    const int textWidth = std::max(1, width() - around.width());
    QTextLayout layout(text(), font());
    const int textHeight = layOut(layout, textWidth);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    layout.draw(&painter, QPointF(left, (height() - textHeight) / 2));
}

} // namespace kestrune
