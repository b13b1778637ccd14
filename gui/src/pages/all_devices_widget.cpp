#include "all_devices_widget.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/elements.hpp"
#include "pages/device_actions.hpp"

namespace korvane::gui {

namespace {

QString text(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QVBoxLayout* column_layout(QWidget* widget, double gap) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(brand::rem(gap));
    return layout;
}

// A row with its ends apart, items centred.
QHBoxLayout* spread_layout(QWidget* widget) {
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(brand::rem(0.5));
    return layout;
}

void set_text(QLabel* label, const QString& value) {
    if (label->text() != value) label->setText(value);
}

AllDevicesWidget::Actions page_actions(const std::weak_ptr<app::AllDevices>& page) {
    AllDevicesWidget::Actions actions;
    actions.view = [page] {
        auto shown = page.lock();
        return shown ? app::all_devices_view(*shown) : app::AllDevicesView{};
    };
    actions.update_all = [page] {
        if (auto shown = page.lock()) shown->update_all();
    };
    actions.check_all = [page] {
        if (auto shown = page.lock()) shown->check_again();
    };
    return actions;
}

}  // namespace

// One device: where it is and what it runs, then the line of its status (a spinner and a text, a
// small coloured text, or the step label and percentage over a bar).
class AllDevicesWidget::Row : public QWidget {
  public:
    explicit Row(QWidget* parent) : QWidget(parent) {
        QVBoxLayout* layout = column_layout(this, 0.25);
        auto* top = new QWidget(this);
        QHBoxLayout* top_layout = spread_layout(top);
        location_ = kit::small_text(QString(), tone_color(app::Tone::Normal), top);
        location_->setWordWrap(false);
        firmware_ = kit::small_text(QString(), tone_color(app::Tone::Muted), top);
        firmware_->setWordWrap(false);
        top_layout->addWidget(location_, 0, Qt::AlignVCenter);
        top_layout->addStretch(1);
        top_layout->addWidget(firmware_, 0, Qt::AlignVCenter);
        layout->addWidget(top);

        busy_ = kit::busy_line(QString(), this);
        layout->addWidget(busy_);
        note_ = kit::small_text(QString(), tone_color(app::Tone::Normal), this);
        layout->addWidget(note_);

        progress_ = new QWidget(this);
        QVBoxLayout* progress_layout = column_layout(progress_, 0.25);
        auto* labels = new QWidget(progress_);
        QHBoxLayout* labels_layout = spread_layout(labels);
        step_ = kit::small_text(QString(), tone_color(app::Tone::Normal), labels);
        step_->setWordWrap(false);
        percent_ = kit::small_text(QString(), tone_color(app::Tone::Muted), labels);
        percent_->setWordWrap(false);
        labels_layout->addWidget(step_, 0, Qt::AlignVCenter);
        labels_layout->addStretch(1);
        labels_layout->addWidget(percent_, 0, Qt::AlignVCenter);
        progress_layout->addWidget(labels);
        bar_ = new QProgressBar(progress_);
        bar_->setRange(0, 100);
        bar_->setTextVisible(false);
        progress_layout->addWidget(bar_);
        layout->addWidget(progress_);
    }

    void show_view(const app::DeviceRowView& view) {
        set_text(location_, text(view.location));
        firmware_->setVisible(view.firmware.has_value());
        if (view.firmware) set_text(firmware_, text(*view.firmware));

        using Kind = app::RowStatusLine::Kind;
        const app::RowStatusLine& status = view.status;
        busy_->setVisible(status.kind == Kind::Busy);
        note_->setVisible(status.kind == Kind::Text);
        progress_->setVisible(status.kind == Kind::Progress);
        switch (status.kind) {
            case Kind::Busy:
                if (busy_->label()->text() != text(status.text)) busy_->set_text(text(status.text));
                break;
            case Kind::Text:
                set_text(note_, text(status.text));
                if (tone_ != status.tone) kit::set_text_color(note_, tone_color(status.tone));
                tone_ = status.tone;
                break;
            case Kind::Progress:
                set_text(step_, text(status.text));
                set_text(percent_, text(status.percent));
                bar_->setValue(status.value);
                break;
        }
        bar_->setObjectName(text(view.progress_id));
    }

  private:
    QLabel* location_;
    QLabel* firmware_;
    kit::BusyLine* busy_;
    QLabel* note_;
    app::Tone tone_ = app::Tone::Normal;
    QWidget* progress_;
    QLabel* step_;
    QLabel* percent_;
    QProgressBar* bar_;
};

AllDevicesWidget::AllDevicesWidget(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("all-devices"));
    layout_ = column_layout(this, 1);
    layout_->setAlignment(Qt::AlignTop);

    looking_ = kit::busy_line(QString(), this);
    layout_->addWidget(looking_);
    message_ = kit::small_text(QString(), tone_color(app::Tone::Muted), this);
    layout_->addWidget(message_);
    rows_box_ = new QWidget(this);
    column_layout(rows_box_, 1);
    layout_->addWidget(rows_box_);

    footer_ = new QWidget(this);
    QVBoxLayout* footer_layout = column_layout(footer_, 0.5);
    notice_ = kit::small_text(QString(), tone_color(app::Tone::Muted), footer_);
    footer_layout->addWidget(notice_);
    buttons_ = new QWidget(footer_);
    auto* buttons_layout = new QHBoxLayout(buttons_);
    buttons_layout->setContentsMargins(0, 0, 0, 0);
    buttons_layout->setSpacing(brand::rem(0.5));
    update_all_ = new QPushButton(buttons_);
    update_all_->setObjectName(QString::fromLatin1(app::kUpdateAllId));
    update_all_->setProperty("variant", "primary");
    check_all_ = new QPushButton(buttons_);
    check_all_->setObjectName(QString::fromLatin1(app::kCheckAllId));
    buttons_layout->addWidget(update_all_, 0, Qt::AlignVCenter);
    buttons_layout->addWidget(check_all_, 0, Qt::AlignVCenter);
    buttons_layout->addStretch(1);
    footer_layout->addWidget(buttons_);
    layout_->addWidget(footer_);

    connect(update_all_, &QPushButton::clicked, this, [this] {
        if (actions_.update_all) actions_.update_all();
    });
    connect(check_all_, &QPushButton::clicked, this, [this] {
        if (actions_.check_all) actions_.check_all();
    });
    refresh();
}

AllDevicesWidget::AllDevicesWidget(const std::shared_ptr<app::AllDevices>& page, QWidget* parent)
    : AllDevicesWidget(page_actions(page), parent) {
    if (page) subscription_ = page->observe([this] { refresh(); });
}

void AllDevicesWidget::refresh() {
    if (!actions_.view) return;
    const app::AllDevicesView view = actions_.view();
    using Kind = app::AllDevicesView::Kind;

    looking_->setVisible(view.kind == Kind::Looking);
    if (view.kind == Kind::Looking) looking_->set_text(text(view.message));
    const bool message = view.kind == Kind::ListError || view.kind == Kind::NoDevices;
    message_->setVisible(message);
    if (message) {
        set_text(message_, text(view.message));
        kit::set_text_color(message_, tone_color(view.kind == Kind::ListError ? app::Tone::Danger
                                                                              : app::Tone::Muted));
    }
    // The error and its Retry sit closer together than the rows and their buttons.
    layout_->setSpacing(brand::rem(view.kind == Kind::ListError ? 0.75 : 1));

    // One row widget per row, kept while the row is there.
    while (rows_.size() < view.rows.size()) {
        auto* row = new Row(rows_box_);
        rows_box_->layout()->addWidget(row);
        rows_.push_back(row);
    }
    while (rows_.size() > view.rows.size()) {
        Row* row = rows_.back();
        rows_.pop_back();
        delete row;  // nothing in a row is clicked
    }
    for (std::size_t i = 0; i < view.rows.size(); ++i) rows_[i]->show_view(view.rows[i]);
    rows_box_->setVisible(view.kind == Kind::Rows);

    notice_->setVisible(view.notice.has_value());
    if (view.notice) set_text(notice_, text(*view.notice));
    update_all_->setVisible(view.update_label.has_value());
    if (view.update_label) update_all_->setText(text(*view.update_label));
    check_all_->setVisible(view.check_label.has_value());
    if (view.check_label) check_all_->setText(text(*view.check_label));
    buttons_->setVisible(view.update_label || view.check_label);
    footer_->setVisible(view.notice || view.update_label || view.check_label);
}

}  // namespace korvane::gui
