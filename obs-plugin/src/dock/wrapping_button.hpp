// A push button whose text wraps onto more lines instead of being cut or
// widening the dock: for texts that come from elsewhere (a release's
// version, a helper's error).
#pragma once

#include <QPushButton>

namespace kestrune {

class WrappingButton final : public QPushButton {
  public:
    explicit WrappingButton(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // The room the style leaves around the text.
    QSize frame() const;
};

} // namespace kestrune
