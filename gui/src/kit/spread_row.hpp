#pragma once
// A row of two parts, a start (a text) and an end (buttons, a percentage), both centred
// vertically: the end at the right end of the row (`Apart`) or right after the start
// (`Together`). When the two do not fit side by side the end moves under the start, at the left,
// so that neither is cut: the start then takes the whole width (a wrapped text wraps there). A
// hidden part leaves the other the whole row. With `Together` the start is given the width of its
// size hint, so a start that wraps should not be used there (Qt's hint of a wrapped label is a
// guess, often of two short lines).
//
//     QWidget* row = kit::spread_row(column, status, buttons);

#include <QLayout>

#include <array>

namespace korvane::gui::kit {

class SpreadLayout final : public QLayout {
  public:
    enum class Ends { Apart, Together };

    // No margins, 0.5 rem between the parts (across or down).
    explicit SpreadLayout(QWidget* parent = nullptr, Ends ends = Ends::Apart);
    ~SpreadLayout() override;

    // The first widget added is the start, the second the end.
    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

    // Whether the end sits under the start at this width.
    bool stacked(int width) const;

  private:
    struct Placement {
        QRect start;
        QRect end;
        int height = 0;
    };
    Placement place(const QRect& rect) const;
    QLayoutItem* shown(int index) const;

    Ends ends_;
    std::array<QLayoutItem*, 2> items_{};
};

// A new widget in `parent` holding `start` and `end` in a SpreadLayout.
QWidget* spread_row(QWidget* parent, QWidget* start, QWidget* end,
                    SpreadLayout::Ends ends = SpreadLayout::Ends::Apart);

}  // namespace korvane::gui::kit
