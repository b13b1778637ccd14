#include "spinner.hpp"

#include <QPainter>
#include <QSvgRenderer>
#include <QTimer>

#include "../brand.hpp"

namespace korvane::gui::kit {

namespace {
constexpr int kFrameMs = 40;  // 20 steps a turn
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
    static const QByteArray svg = [] {
        QByteArray bytes =
            brand::load_asset(QStringLiteral("icons/loader.svg")).value_or(QByteArray());
        return bytes;
    }();
    QByteArray drawn = svg;
    drawn.replace("currentColor", palette().color(QPalette::WindowText).name().toLatin1());
    QSvgRenderer renderer(drawn);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(angle_);
    p.translate(-width() / 2.0, -height() / 2.0);
    renderer.render(&p, QRectF(0, 0, width(), height()));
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
