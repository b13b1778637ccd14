#pragma once
// The pages' recurring pieces, one look everywhere: a line that says work is under way, a small
// coloured note, a titled section, a label with its value, and a status dot with its label.
// Each returns a new widget; the ones whose text changes while shown can be updated in place.

#include <QColor>
#include <QLabel>
#include <QWidget>

class QVBoxLayout;

namespace korvane::gui::kit {

class GroupBox;

// The spinner, then the text at the normal size.
class BusyLine : public QWidget {
    Q_OBJECT
  public:
    explicit BusyLine(const QString& text, QWidget* parent = nullptr);
    void set_text(const QString& text);
    QLabel* label() const { return text_; }

  private:
    QLabel* text_;
};

// The label at 0.875 rem in its colour, then the value at the normal size, wrapped in the rest of
// the row.
class LabelledValue : public QWidget {
    Q_OBJECT
  public:
    LabelledValue(const QString& label, const QString& value, const QColor& label_color,
                  QWidget* parent = nullptr);
    QLabel* label() const { return label_; }
    QLabel* value() const { return value_; }

  private:
    QLabel* label_;
    QLabel* value_;
};

// A disc 0.5 rem across in its colour, then the text at the normal size.
class StatusIndicator : public QWidget {
    Q_OBJECT
  public:
    StatusIndicator(const QString& text, const QColor& color, QWidget* parent = nullptr);
    void set(const QString& text, const QColor& color);
    QLabel* label() const { return text_; }
    QColor color() const { return color_; }

  private:
    QWidget* dot_;
    QLabel* text_;
    QColor color_;
};

BusyLine* busy_line(const QString& text, QWidget* parent = nullptr);
// One text at 0.875 rem in `color`.
QLabel* small_text(const QString& text, const QColor& color, QWidget* parent = nullptr);
// Changes the colour of a small text.
void set_text_color(QLabel* label, const QColor& color);
GroupBox* titled_section(const QString& title, QWidget* content, QWidget* parent = nullptr);
LabelledValue* labelled_value(const QString& label, const QString& value, const QColor& label_color,
                              QWidget* parent = nullptr);
StatusIndicator* status_indicator(const QString& text, const QColor& color,
                                  QWidget* parent = nullptr);

// The shared layout of the pages: a full-width column with 1.25 rem padding and 1 rem between its
// sections. The page adds a stretch after its sections to keep them at the top: a top alignment
// would not do, as Qt then gives the column the height of its size hint, not the height its
// wrapped texts need at the page's width.
QVBoxLayout* page_layout(QWidget* page);

}  // namespace korvane::gui::kit
