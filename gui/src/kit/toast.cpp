#include "toast.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "../brand.hpp"
#include "build.hpp"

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
    QLabel* toast = text_label(text, this);
    toast->setObjectName(QStringLiteral("toast"));
    toast->setProperty("kit", "toast");
    toast->setWordWrap(true);
    toast->setAccessibleName(text);
    // A wrapped label beside a stretch gets no width of its own, so it is given one: the text's
    // on one line, at most 24 rem; and the height its lines take at that width.
    // The theme's padding (0.5 rem) and border (1 px) on both sides, and a pixel of slack.
    toast->ensurePolished();
    const int chrome = 2 * (brand::rem(0.5) + 1) + 1;
    const int natural = toast->fontMetrics().horizontalAdvance(text) + chrome;
    const int width = std::min(natural, brand::rem(24));
    toast->setFixedSize(width, toast->heightForWidth(width));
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
