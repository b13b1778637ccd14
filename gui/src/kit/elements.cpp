/*
 * Assembles small composite widgets from the kit's rows and plain-text labels. Each constructor
 * creates its children with the new widget as parent, so Qt deletes them along with it; a widget
 * made without a parent belongs to the caller until it is given one. Pixel sizes are worked out
 * from the theme in force when a piece is built or recoloured. Later changes go through the
 * setters, which keep the same child widgets.
 */
#include "elements.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "../brand.hpp"
#include "build.hpp"
#include "group_box.hpp"
#include "spinner.hpp"

namespace korvane::gui::kit {

namespace {

QString small_style(const QColor& color) {
    // HexArgb keeps the colour's alpha, which the default name format drops. The size stays
    // fractional: a 15 px theme font gives 13.125px, where brand::rem would round to 13.
    return QStringLiteral("color: %1; font-size: %2px;")
        .arg(color.name(QColor::HexArgb))
        .arg(QString::number(0.875 * brand::theme().font_size, 'f', 3));
}

}  // namespace

BusyLine::BusyLine(const QString& text, QWidget* parent) : QWidget(parent) {
    QHBoxLayout* layout = row_layout(this);
    layout->addWidget(new Spinner(this), 0, Qt::AlignVCenter);
    text_ = text_label(text, this);
    layout->addWidget(text_, 0, Qt::AlignVCenter);
    layout->addStretch(1);
}

void BusyLine::set_text(const QString& text) {
    // The qualifier is needed: inside the class, the member hides the free function of the same
    // name.
    kit::set_text(text_, text);
}

LabelledValue::LabelledValue(const QString& label, const QString& value, const QColor& label_color,
                             QWidget* parent)
    : QWidget(parent) {
    QHBoxLayout* layout = row_layout(this);
    label_ = small_text(label, label_color, this);
    value_ = text_label(value, this);
    // Mouse selection alone gives the label click focus, so Tab still passes it by.
    value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The value takes the rest of the row, and wraps there when it is longer (a Wi-Fi name).
    value_->setWordWrap(true);
    layout->addWidget(label_, 0, Qt::AlignVCenter);
    layout->addWidget(value_, 1, Qt::AlignVCenter);
}

StatusIndicator::StatusIndicator(const QString& text, const QColor& color, QWidget* parent)
    : QWidget(parent) {
    QHBoxLayout* layout = row_layout(this);
    dot_ = new QWidget(this);
    const int size = brand::rem(0.5);
    // Has to come before set(), which halves the dot's width to get the corner radius: 8 px across
    // gives a radius of 4, a full disc.
    dot_->setFixedSize(size, size);
    text_ = text_label(text, this);
    layout->addWidget(dot_, 0, Qt::AlignVCenter);
    layout->addWidget(text_, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    set(text, color);
}

void StatusIndicator::set(const QString& text, const QColor& color) {
    kit::set_text(text_, text);
    color_ = color;
    dot_->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;")
                            .arg(color.name(QColor::HexArgb))
                            .arg(dot_->width() / 2));
}

BusyLine* busy_line(const QString& text, QWidget* parent) {
    return new BusyLine(text, parent);
}

QLabel* small_text(const QString& text, const QColor& color, QWidget* parent) {
    QLabel* label = text_label(text, parent);
    label->setProperty("kit", "small-text");
    label->setWordWrap(true);
    set_text_color(label, color);
    return label;
}

void set_text_color(QLabel* label, const QColor& color) {
    const QString style = small_style(color);
    // Replaces the label's whole style sheet, so other rules placed there are lost. An equal sheet
    // is skipped, sparing Qt a restyle.
    if (label->styleSheet() != style) label->setStyleSheet(style);
}

GroupBox* titled_section(const QString& title, QWidget* content, QWidget* parent) {
    auto* box = new GroupBox(title, parent);
    box->set_content(content);
    return box;
}

LabelledValue* labelled_value(const QString& label, const QString& value, const QColor& label_color,
                              QWidget* parent) {
    return new LabelledValue(label, value, label_color, parent);
}

StatusIndicator* status_indicator(const QString& text, const QColor& color, QWidget* parent) {
    return new StatusIndicator(text, color, parent);
}

QVBoxLayout* page_layout(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    // With a 15 px font, 1.25 rem is 18.75, so 19 px. The page must not have a layout yet, as Qt
    // refuses a second one.
    const int pad = brand::rem(1.25);
    layout->setContentsMargins(pad, pad, pad, pad);
    layout->setSpacing(brand::rem(1));
    return layout;
}

}  // namespace korvane::gui::kit
