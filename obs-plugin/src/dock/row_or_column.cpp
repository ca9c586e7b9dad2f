/*
 * Lays out items either in one row or stacked, deciding anew from the width on each pass. Both the
 * height query and the real placement go through arrange, which differs only in whether it moves
 * the items, so the height promised to the parent matches what is later used. The row is chosen
 * when the summed size hints fit, while the minimum width is that of the widest single item, which
 * lets the parent shrink the layout until it stacks.
 */
#include "dock/row_or_column.hpp"

#include <QWidget>
#include <algorithm>

namespace kestrune {
namespace {

// Empty items, such as hidden widgets, take neither room nor spacing.
bool shown(const QLayoutItem* item) {
    return !item->isEmpty();
}

// Items that wrap must be asked at the width they will get, since their size hint assumes another
// one.
int itemHeight(const QLayoutItem* item, int width) {
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

} // namespace

RowOrColumnLayout::RowOrColumnLayout(QWidget* parent) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items. takeAt removes each one from the list before it is deleted and
// returns null once the list is empty, which ends the loop.
RowOrColumnLayout::~RowOrColumnLayout() {
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void RowOrColumnLayout::addItem(QLayoutItem* item) {
    items.append(item);
}

void RowOrColumnLayout::addLayout(QLayout* layout) {
    // Gives the nested layout this one as its parent before it joins the list as an ordinary item.
    addChildLayout(layout);
    addItem(layout);
}

int RowOrColumnLayout::count() const {
    return static_cast<int>(items.size());
}

QLayoutItem* RowOrColumnLayout::itemAt(int index) const {
    return index >= 0 && index < items.size() ? items.at(index) : nullptr;
}

QLayoutItem* RowOrColumnLayout::takeAt(int index) {
    return index >= 0 && index < items.size() ? items.takeAt(index) : nullptr;
}

Qt::Orientations RowOrColumnLayout::expandingDirections() const {
    return Qt::Horizontal;
}

bool RowOrColumnLayout::hasHeightForWidth() const {
    return true;
}

int RowOrColumnLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

// The size of the single row: widths add up and the tallest item sets the height. Widths of 50, 60
// and 70 with a spacing of 6 and no margins give 192, the width from which fitsInOneRow is true.
QSize RowOrColumnLayout::sizeHint() const {
    int width = 0;
    int height = 0;
    int shownItems = 0;
    for (const QLayoutItem* item : items) {
        if (shown(item)) {
            width += item->sizeHint().width();
            height = std::max(height, item->sizeHint().height());
            ++shownItems;
        }
    }
    const QMargins margins = contentsMargins();
    width += std::max(0, shownItems - 1) * spacing() + margins.left() + margins.right();
    return {width, height + margins.top() + margins.bottom()};
}

QSize RowOrColumnLayout::minimumSize() const {
    // One under another, the widest item sets the width.
    int width = 0;
    for (const QLayoutItem* item : items) {
        if (shown(item)) {
            width = std::max(width, item->minimumSize().width());
        }
    }
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(), margins.top() + margins.bottom()};
}

bool RowOrColumnLayout::fitsInOneRow(int width) const {
    return sizeHint().width() <= width;
}

void RowOrColumnLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    (void)arrange(rect, true);
}

int RowOrColumnLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const QMargins margins = contentsMargins();
    if (fitsInOneRow(rect.width())) {
        // Side by side: the items that may grow share what is left over.
        int spare = area.width() - (sizeHint().width() - margins.left() - margins.right());
        int growing = 0;
        int height = 0;
        for (const QLayoutItem* item : items) {
            if (shown(item)) {
                growing += (item->expandingDirections() & Qt::Horizontal) ? 1 : 0;
                height = std::max(height, item->sizeHint().height());
            }
        }
        int x = area.x();
        for (QLayoutItem* item : items) {
            if (!shown(item)) {
                continue;
            }
            int width = item->sizeHint().width();
            if (growing > 0 && (item->expandingDirections() & Qt::Horizontal)) {
                // Dividing what remains by the items still to grow leaves no pixel over: a spare
                // of 10 among three gives 3, 3 and 4.
                const int share = spare / growing;
                width += share;
                spare -= share;
                --growing;
            }
            if (apply) {
                item->setGeometry(QRect(x, area.y(), width, height));
            }
            x += width + spacing();
        }
        return height + margins.top() + margins.bottom();
    }
    // One under another, each as wide as the row.
    int y = area.y();
    bool first = true;
    for (QLayoutItem* item : items) {
        if (!shown(item)) {
            continue;
        }
        // Spacing goes before each shown item but the first, so hidden ones leave no gap.
        if (!first) {
            y += spacing();
        }
        first = false;
        const int height = itemHeight(item, area.width());
        if (apply) {
            item->setGeometry(QRect(area.x(), y, area.width(), height));
        }
        y += height;
    }
    return y - area.y() + margins.top() + margins.bottom();
}

} // namespace kestrune
