// A section's title: an arrow that points right while the section is closed
// and down while it is open, beside a title that wraps onto more lines when
// the dock is narrower than it.
#pragma once

#include <QToolButton>

namespace kestrune {

class SectionToggle final : public QToolButton {
  public:
    explicit SectionToggle(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int arrowSize() const;
    // The room left for the title in a toggle `width` wide.
    int textWidth(int width) const;
};

} // namespace kestrune
