#include "switch.hpp"

#include <QPainter>

#include "../brand.hpp"

namespace korvane::gui::kit {

namespace {
constexpr int kTrackWidth = 36;
constexpr int kTrackHeight = 20;
constexpr int kGap = 8;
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
    return {kTrackWidth + kGap + metrics.horizontalAdvance(text()) + 2,
            std::max(kTrackHeight, metrics.height()) + 4};
}

void Switch::paintEvent(QPaintEvent*) {
    const brand::Theme& theme = brand::theme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(1, (height() - kTrackHeight) / 2.0, kTrackWidth, kTrackHeight);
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
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(theme.color(QStringLiteral("ring")), 1));
        p.drawRoundedRect(track.adjusted(-1, -1, 1, 1), kTrackHeight / 2.0 + 1,
                          kTrackHeight / 2.0 + 1);
    }
    p.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    const QRect label(kTrackWidth + kGap, 0, width() - kTrackWidth - kGap, height());
    p.drawText(label, Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace korvane::gui::kit
