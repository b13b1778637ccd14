#pragma once
// The program's label: a QLabel whose plain text is laid out once per width it is measured at.
//
// A layout pass asks a label for its size hints and, for a wrapped text, its height at a few
// widths, and asks again after each polish or style change; QLabel lays the whole text out (and
// shapes it again) for each answer. This label measures the way QLabel does, to the pixel, and
// keeps what it measured for its text and font: a width at which the text stood on one line
// answers for every wider one too. A label it cannot measure that way (rich or selectable
// text, a tab, a buddy, a pixmap) measures as QLabel does.

#include <QFont>
#include <QLabel>
#include <QString>

#include <array>
#include <cstddef>

namespace korvane::gui::kit {

class TextLabel final : public QLabel {
  public:
    using QLabel::QLabel;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

  private:
    // The text laid out in lines of `line_width` (none: one line as long as it is).
    struct Measure {
        bool wrap = false;
        qreal line_width = -1;
        qreal width = 0;
        qreal height = 0;
        bool one_line = false;
        bool valid = false;
    };

    bool measured_here() const;
    QSize size_for_width(int width) const;
    QRect text_bounds(int width, int flags) const;
    const Measure& measure(bool wrap, qreal line_width) const;

    mutable QString measured_text_;
    mutable QFont measured_font_;
    mutable std::array<Measure, 6> measures_{};
    mutable std::size_t next_ = 0;
};

}  // namespace korvane::gui::kit
