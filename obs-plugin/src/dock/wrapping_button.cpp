/*
 * Lets the style draw an empty button and then paints the wrapped text over it. The frame is
 * measured by asking the style for the size of a button without contents, and the sizes reported
 * and the text area painted all derive from it. Text is stripped of its shortcut markers before
 * measuring as well as before drawing, so both see the same characters.
 */
#include "dock/wrapping_button.hpp"

#include "dock/wrapped_text.hpp"

#include <QFontMetrics>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <algorithm>

namespace kestrune {
namespace {

// Narrow enough for any dock; a word longer than the line breaks rather than
// widening it.
constexpr int narrowestText = 80;

} // namespace

WrappingButton::WrappingButton(QWidget* parent) : QPushButton(parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QSize WrappingButton::frame() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    // Without this the style could count the text's own width as part of the frame.
    option.text.clear();
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, QSize(0, 0), this);
}

QSize WrappingButton::sizeHint() const {
    const QSize text = fontMetrics().size(Qt::TextSingleLine, withoutMnemonic(this->text()));
    // Two spare pixels keep the text on one line at this width, and the font height keeps a button
    // without text from collapsing.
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
    const int textHeight =
        wrappedHeight(withoutMnemonic(text()), font(), std::max(1, width - around.width()));
    return around.height() + std::max(textHeight, fontMetrics().height());
}

void WrappingButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The style would otherwise draw the unwrapped text beneath the wrapped one.
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);

    const QSize around = frame();
    const int textWidth = std::max(1, width() - around.width());
    const QString shown = withoutMnemonic(text());
    const int textHeight = wrappedHeight(shown, font(), textWidth);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    // Starts half a frame in from the left and centres the block vertically: 40 pixels of text in
    // a button 60 high start at 10.
    drawWrapped(painter, shown, font(), textWidth,
                QPointF(around.width() / 2, (height() - textHeight) / 2));
}

} // namespace kestrune
