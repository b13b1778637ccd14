#include "switch.hpp"

#include <QPainter>

#include "../brand.hpp"

namespace korvane::gui::kit {

namespace {
constexpr int kTrackWidth = 36;
constexpr int kTrackHeight = 20;
constexpr int kGap = 8;
// Room around the track and the label for the focus ring and a gap inside it, as a radio
// button has; a little more after the label.
constexpr int kInset = brand::kFocusRingWidth + 2;
constexpr int kEndInset = kInset + 4;
}  // namespace

Switch::Switch(const QString& label, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const {
    const QFontMetrics metrics(font());
    return {kInset + kTrackWidth + kGap + metrics.horizontalAdvance(text()) + kEndInset,
            std::max(kTrackHeight, metrics.height()) + 2 * kInset};
}

void Switch::paintEvent(QPaintEvent*) {
    const brand::Theme& theme = brand::theme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(kInset, (height() - kTrackHeight) / 2.0, kTrackWidth, kTrackHeight);
    QColor fill = isChecked() ? theme.color(QStringLiteral("primary.background"))
                              : theme.color(QStringLiteral("input.border"));
    if (!isEnabled()) fill = theme.color(QStringLiteral("muted.background"));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);
    const qreal knob = kTrackHeight - 4;
    const qreal x = isChecked() ? track.right() - knob - 2 : track.left() + 2;
    p.setBrush(theme.color(QStringLiteral("foreground")));
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        // Around the track and the label, as around a radio button and its label, also where
        // the row gives the switch more room than that.
        const qreal half = brand::kFocusRingWidth / 2.0;
        const QRectF drawn(0, 0, std::min(width(), sizeHint().width()), height());
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(brand::focus_ring(), brand::kFocusRingWidth));
        p.drawRoundedRect(drawn.adjusted(half, half, -half, -half), 4, 4);
    }
    p.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    const int label_x = kInset + kTrackWidth + kGap;
    const QRect label(label_x, 0, width() - label_x - kEndInset, height());
    p.drawText(label, Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace korvane::gui::kit
