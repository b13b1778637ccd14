#include "logging_card.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/elements.hpp"
#include "kit/switch.hpp"
#include "korvane/app/driver_view.hpp"

namespace korvane::gui {

namespace {

QString text(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

LoggingCard::LoggingCard(std::shared_ptr<app::DriverLogging> logging, QWidget* parent)
    : QWidget(parent), logging_(std::move(logging)) {
    setObjectName(QStringLiteral("driver-logging"));
    const app::LoggingCardView view = app::logging_card_view(*logging_);
    const QColor muted = brand::theme().color(QStringLiteral("muted.foreground"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(brand::rem(0.5));

    auto* row = new QWidget(this);
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    switch_ = new kit::Switch(text(view.debug_switch.label), row);
    switch_->setObjectName(text(view.debug_switch.id));
    row_layout->addWidget(switch_, 0, Qt::AlignVCenter);
    row_layout->addStretch(1);
    open_logs_ = new QPushButton(text(view.open_logs.label), row);
    open_logs_->setObjectName(text(view.open_logs.id));
    row_layout->addWidget(open_logs_, 0, Qt::AlignVCenter);
    layout->addWidget(row);

    QLabel* description = kit::small_text(text(view.description), muted, this);
    description->setWordWrap(true);
    layout->addWidget(description);

    failure_ = new QWidget(this);
    auto* failure_layout = new QVBoxLayout(failure_);
    failure_layout->setContentsMargins(0, 0, 0, 0);
    failure_layout->setSpacing(brand::rem(0.5));
    failure_line_ = kit::small_text(
        QString(), brand::theme().color(QStringLiteral("danger.background")), failure_);
    failure_line_->setObjectName(QStringLiteral("driver-config-failure"));
    failure_line_->setWordWrap(true);
    failure_note_ = kit::small_text(QString(), muted, failure_);
    failure_layout->addWidget(failure_line_);
    failure_layout->addWidget(failure_note_);
    layout->addWidget(failure_);

    connect(switch_, &QAbstractButton::clicked, this, [this](bool on) {
        logging_->set_debug_logging(on);
        refresh();  // also when nothing was written: the switch shows the file again
    });
    connect(open_logs_, &QPushButton::clicked, this, [this] { logging_->open_logs_folder(); });
    subscription_ = logging_->observe([this] { refresh(); });
    refresh();
}

void LoggingCard::refresh() {
    const app::LoggingCardView view = app::logging_card_view(*logging_);
    switch_->setCheckable(true);
    switch_->setChecked(view.switch_checked);
    switch_->setEnabled(view.switch_enabled);
    open_logs_->setEnabled(view.open_logs_enabled);
    failure_->setVisible(view.failure_line.has_value());
    failure_line_->setText(view.failure_line ? text(*view.failure_line) : QString());
    failure_note_->setText(view.failure_note ? text(*view.failure_note) : QString());
}

}  // namespace korvane::gui
