/*
 * Draws one tinted arc image at an angle that a timer advances, so a turn costs repaints but no
 * new image. The timer runs only between showEvent and hideEvent; the angle survives hiding, and
 * the next show carries on from it.
 */
#include "spinner.hpp"

#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "../brand.hpp"

namespace korvane::gui::kit {

namespace {
constexpr int kFrameMs = 40;  // 20 steps a turn
// 360 * 40 / 800 is 18 degrees with no remainder, so 20 steps make exactly 360 and the modulo
// returns the angle to 0.
constexpr int kDegreesPerFrame = 360 * kFrameMs / 800;
}  // namespace

Spinner::Spinner(QWidget* parent, int size) : QWidget(parent), size_(size) {
    setObjectName(QStringLiteral("spinner"));
    setFixedSize(size, size);
    timer_ = new QTimer(this);
    timer_->setInterval(kFrameMs);
    connect(timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + kDegreesPerFrame) % 360;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    // The arc's mask at the widget's size in device pixels, in the text colour, turned about the
    // middle.
    const qreal ratio = devicePixelRatioF();
    // Rounded up so that a fractional ratio never yields too few pixels: 16 at 1.1 is 17.6, hence
    // 18.
    const int pixels = static_cast<int>(std::ceil(std::max(width(), height()) * ratio));
    const QColor color = palette().color(QPalette::WindowText);
    if (pixels != arc_pixels_ || color != arc_color_ || arc_.isNull()) {
        arc_ = brand::tinted(brand::icon_mask_for(QStringLiteral("icons/loader.svg"), pixels),
                             color);
        arc_pixels_ = pixels;
        arc_color_ = color;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Painter transforms reach the image in reverse order: its middle moves to the origin, it
    // turns, then it moves back.
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(angle_);
    p.translate(-width() / 2.0, -height() / 2.0);
    p.drawImage(QRectF(0, 0, width(), height()), arc_);
}

void Spinner::showEvent(QShowEvent* event) {
    timer_->start();
    QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event) {
    timer_->stop();
    QWidget::hideEvent(event);
}

}  // namespace korvane::gui::kit
