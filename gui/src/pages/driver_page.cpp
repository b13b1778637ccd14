#include "driver_page.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/elements.hpp"
#include "release_notes.hpp"

namespace korvane::gui {

namespace {

QString text(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QColor muted() {
    return brand::theme().color(QStringLiteral("muted.foreground"));
}
QColor danger() {
    return brand::theme().color(QStringLiteral("danger.background"));
}

QWidget* column_of(double gap, QWidget* parent) {
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(brand::rem(gap));
    return column;
}

// A row whose ends are pushed apart, items centred vertically.
QHBoxLayout* row_in(QWidget* column, QWidget*& row) {
    row = new QWidget(column);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    column->layout()->addWidget(row);
    return layout;
}

QPushButton* button(const app::ButtonView& view, QWidget* parent) {
    auto* b = new QPushButton(text(view.label), parent);
    b->setObjectName(text(view.id));
    return b;
}

}  // namespace

DriverPage::DriverPage(std::shared_ptr<app::Driver> driver, QWidget* parent)
    : QWidget(parent), driver_(std::move(driver)) {
    setObjectName(QStringLiteral("driver-content"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    subscription_ = driver_->observe([this] { refresh(); });
    refresh();
}

void DriverPage::refresh() {
    const app::DriverPageView view = app::driver_page_view(*driver_);
    // A progress value changes the same drawing in place; any other change draws it anew.
    if (kind_ == app::DriverPageView::Kind::Downloading &&
        view.kind == app::DriverPageView::Kind::Downloading) {
        update(view);
        return;
    }
    build(view);
}

void DriverPage::update(const app::DriverPageView& view) {
    percent_->setText(text(view.percent));
    progress_->setValue(qRound(view.progress_value));
}

void DriverPage::build(const app::DriverPageView& view) {
    using Kind = app::DriverPageView::Kind;
    if (pane_ != nullptr) {
        // Out of the page at once; deleted once the click that may have led here is over.
        pane_->hide();
        pane_->setParent(nullptr);
        pane_->deleteLater();
    }
    kind_ = view.kind;
    percent_ = nullptr;
    progress_ = nullptr;
    switch (view.kind) {
        case Kind::Checking:
            pane_ = kit::busy_line(text(view.busy_text), this);
            break;
        case Kind::Ready: {
            pane_ = column_of(0.5, this);
            QWidget* row = nullptr;
            QHBoxLayout* row_layout = row_in(pane_, row);
            auto* installed = new QLabel(text(view.installed_line), row);
            installed->setObjectName(QStringLiteral("driver-installed"));
            row_layout->addWidget(installed, 0, Qt::AlignVCenter);
            row_layout->addStretch(1);
            auto* group = new QWidget(row);
            auto* group_layout = new QHBoxLayout(group);
            group_layout->setContentsMargins(0, 0, 0, 0);
            group_layout->setSpacing(brand::rem(0.25));
            if (view.notes) {
                group_layout->addWidget(whats_new_section(
                    text(view.notes->id), text(view.notes->title), text(view.notes->notes), group));
            }
            QPushButton* action = button(view.action, group);
            if (view.install_release) {
                // The release this drawing showed, copied now.
                connect(action, &QPushButton::clicked, this,
                        [driver = driver_, release = *view.install_release] {
                            driver->install(release);
                        });
            } else {
                connect(action, &QPushButton::clicked, this,
                        [driver = driver_] { driver->check(); });
            }
            group_layout->addWidget(action);
            row_layout->addWidget(group, 0, Qt::AlignVCenter);
            QLabel* note = kit::small_text(text(view.note), muted(), pane_);
            note->setObjectName(QStringLiteral("driver-note"));
            note->setWordWrap(true);
            pane_->layout()->addWidget(note);
            break;
        }
        case Kind::Downloading: {
            pane_ = column_of(0.5, this);
            QWidget* row = nullptr;
            QHBoxLayout* row_layout = row_in(pane_, row);
            row_layout->addWidget(new QLabel(text(view.download_label), row), 0, Qt::AlignVCenter);
            row_layout->addStretch(1);
            percent_ = kit::small_text(QString(), muted(), row);
            percent_->setObjectName(QStringLiteral("driver-download-percent"));
            row_layout->addWidget(percent_, 0, Qt::AlignVCenter);
            progress_ = new QProgressBar(pane_);
            progress_->setObjectName(text(view.progress_id));
            progress_->setRange(0, 100);
            progress_->setTextVisible(false);
            pane_->layout()->addWidget(progress_);
            update(view);
            break;
        }
        case Kind::Installing: {
            pane_ = column_of(0.5, this);
            pane_->layout()->addWidget(kit::busy_line(text(view.busy_text), pane_));
            QLabel* hint = kit::small_text(text(view.note), muted(), pane_);
            hint->setWordWrap(true);
            pane_->layout()->addWidget(hint);
            break;
        }
        case Kind::Failed: {
            pane_ = column_of(0.75, this);
            QLabel* failure = kit::small_text(text(view.failure_line), danger(), pane_);
            failure->setObjectName(QStringLiteral("driver-failure"));
            failure->setWordWrap(true);
            pane_->layout()->addWidget(failure);
            QPushButton* retry = button(view.retry, pane_);
            connect(retry, &QPushButton::clicked, this, [driver = driver_] { driver->check(); });
            pane_->layout()->addWidget(retry);
            pane_->layout()->setAlignment(retry, Qt::AlignLeft);
            break;
        }
    }
    layout_->addWidget(pane_);
}

}  // namespace korvane::gui
