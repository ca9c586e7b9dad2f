// A layout for a row of a narrow dock: its items side by side while they fit
// the width, else each on a line of its own, so no item is ever squeezed
// below its own size and the row never makes the dock wider.
#pragma once

#include <QLayout>
#include <QList>

namespace kestrune {

class RowOrColumnLayout final : public QLayout {
  public:
    explicit RowOrColumnLayout(QWidget* parent = nullptr);
    ~RowOrColumnLayout() override;
    RowOrColumnLayout(const RowOrColumnLayout&) = delete;
    RowOrColumnLayout& operator=(const RowOrColumnLayout&) = delete;

    void addItem(QLayoutItem* item) override;
    // A nested layout as one item: kept together while the row fits, else on
    // a line of its own (where it may wrap again).
    void addLayout(QLayout* layout);
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

    // Whether the items fit side by side in `width` (the layout's margins
    // included).
    bool fitsInOneRow(int width) const;

  private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items;
};

} // namespace kestrune
