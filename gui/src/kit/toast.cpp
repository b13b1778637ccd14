#include "toast.hpp"

#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "../brand.hpp"

namespace korvane::gui::kit {

ToastLayer::ToastLayer(QWidget* host) : QWidget(host) {
    setObjectName(QStringLiteral("toasts"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    layout_ = new QVBoxLayout(this);
    const int pad = brand::rem(1);
    layout_->setContentsMargins(pad, pad, pad, pad);
    layout_->setSpacing(brand::rem(0.5));
    layout_->addStretch(1);
    host->installEventFilter(this);
    setGeometry(host->rect());
    raise();
}

QLabel* ToastLayer::push(const QString& text, std::chrono::milliseconds lasting) {
    auto* toast = new QLabel(text, this);
    toast->setObjectName(QStringLiteral("toast"));
    toast->setProperty("kit", "toast");
    toast->setWordWrap(true);
    toast->setMaximumWidth(brand::rem(24));
    toast->setAccessibleName(text);
    layout_->addWidget(toast, 0, Qt::AlignRight);
    QTimer::singleShot(lasting, toast, &QObject::deleteLater);
    raise();
    show();
    return toast;
}

bool ToastLayer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        setGeometry(parentWidget()->rect());
        raise();
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace korvane::gui::kit
