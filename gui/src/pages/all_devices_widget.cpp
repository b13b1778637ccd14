#include "all_devices_widget.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "brand.hpp"
#include "kit/elements.hpp"
#include "kit/spread_row.hpp"
#include "pages/page_widgets.hpp"

namespace korvane::gui {

namespace {

AllDevicesWidget::Actions page_actions(const std::weak_ptr<app::AllDevices>& page) {
    AllDevicesWidget::Actions actions;
    actions.view = [page] {
        auto shown = page.lock();
        return shown ? app::all_devices_view(*shown) : app::AllDevicesView{};
    };
    actions.row_view = [page](std::size_t index) -> std::optional<app::DeviceRowView> {
        auto shown = page.lock();
        if (!shown || index >= shown->rows().size()) return std::nullopt;
        return app::device_row_view(index, shown->rows()[index], shown->channel());
    };
    actions.update_all = [page] {
        if (auto shown = page.lock()) shown->update_all();
    };
    actions.check_all = [page] {
        if (auto shown = page.lock()) shown->check_again();
    };
    return actions;
}

// A row's status line: the one of its parts that shows, placed by hand over the whole line. The
// line has no layout: showing a part in a layout lays the page out at once, each time, where here
// the line only asks for its new height, and the page is laid out once on the event loop's next
// pass, with all else that changed meanwhile.
class StatusLine final : public QWidget {
  public:
    using QWidget::QWidget;

    // `part` is a child of the line.
    void show_part(QWidget* part) {
        if (part == shown_) return;
        if (shown_ != nullptr) shown_->hide();
        shown_ = part;
        part->setGeometry(rect());
        part->show();
        updateGeometry();
    }

    QSize sizeHint() const override { return shown_ ? shown_->sizeHint() : QSize(0, 0); }
    QSize minimumSizeHint() const override {
        return shown_ ? shown_->minimumSizeHint() : QSize(0, 0);
    }
    bool hasHeightForWidth() const override { return shown_ && shown_->hasHeightForWidth(); }
    int heightForWidth(int width) const override {
        return shown_ ? shown_->heightForWidth(width) : -1;
    }

  protected:
    bool event(QEvent* event) override {
        // A part's text changed its size.
        if (event->type() == QEvent::LayoutRequest) updateGeometry();
        return QWidget::event(event);
    }
    void resizeEvent(QResizeEvent* event) override {
        if (shown_ != nullptr) shown_->setGeometry(rect());
        QWidget::resizeEvent(event);
    }

  private:
    QWidget* shown_ = nullptr;
};

}  // namespace

// One device: where it is and what it runs, then the line of its status (a spinner and a text, a
// small coloured text, or the step label and percentage over a bar).
class AllDevicesWidget::Row : public QWidget {
  public:
    Row(kit::FocusKeeper* keeper, QWidget* parent) : QWidget(parent), keeper_(keeper) {
        QVBoxLayout* layout = kit::column_layout(this, 0.25);
        location_ = kit::small_text(QString(), tone_color(app::Tone::Normal));
        location_->setWordWrap(false);
        firmware_ = kit::small_text(QString(), tone_color(app::Tone::Muted));
        firmware_->setWordWrap(false);
        layout->addWidget(kit::spread_row(this, location_, firmware_));

        status_ = new StatusLine(this);
        busy_ = kit::busy_line(QString(), status_);
        busy_->hide();
        note_ = kit::small_text(QString(), tone_color(app::Tone::Normal), status_);
        note_->hide();

        progress_ = kit::column(0.25, status_);
        progress_->hide();
        step_ = kit::small_text(QString(), tone_color(app::Tone::Normal));
        step_->setWordWrap(false);
        percent_ = kit::small_text(QString(), tone_color(app::Tone::Muted));
        percent_->setWordWrap(false);
        // As wide as the widest percentage, so that a new one lays nothing out again: the
        // percentage changes with each progress, many times a second on each row.
        percent_->ensurePolished();
        percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        percent_->setText(QStringLiteral("100%"));
        percent_->setFixedSize(percent_->sizeHint());
        percent_->clear();
        progress_->layout()->addWidget(kit::spread_row(progress_, step_, percent_));
        bar_ = new QProgressBar(progress_);
        bar_->setRange(0, 100);
        bar_->setTextVisible(false);
        progress_->layout()->addWidget(bar_);
        layout->addWidget(status_);
    }

    // Whether showing the view shows or hides a part of the row in its layout (the status line
    // changes its parts on its own).
    bool reshapes(const app::DeviceRowView& view) const {
        return !shown_ || shown_->firmware.has_value() != view.firmware.has_value();
    }

    void show_view(const app::DeviceRowView& view) {
        if (shown_ == view) return;
        kit::set_text(location_, kit::qtext(view.location));
        keeper_->set_visible(firmware_, view.firmware.has_value());
        if (view.firmware) kit::set_text(firmware_, kit::qtext(*view.firmware));

        using Kind = app::RowStatusLine::Kind;
        const app::RowStatusLine& status = view.status;
        // The part's texts first, so that it shows at its new size.
        switch (status.kind) {
            case Kind::Busy:
                busy_->set_text(kit::qtext(status.text));
                status_->show_part(busy_);
                break;
            case Kind::Text:
                kit::set_text(note_, kit::qtext(status.text));
                kit::set_text_color(note_, tone_color(status.tone));
                status_->show_part(note_);
                break;
            case Kind::Progress:
                kit::set_text(step_, kit::qtext(status.text));
                kit::set_text(percent_, kit::qtext(status.percent));
                bar_->setValue(status.value);
                status_->show_part(progress_);
                break;
        }
        bar_->setObjectName(kit::qtext(view.progress_id));
        shown_ = view;
    }

  private:
    kit::FocusKeeper* keeper_;
    std::optional<app::DeviceRowView> shown_;
    QLabel* location_;
    QLabel* firmware_;
    StatusLine* status_;
    kit::BusyLine* busy_;
    QLabel* note_;
    QWidget* progress_;
    QLabel* step_;
    QLabel* percent_;
    QProgressBar* bar_;
};

AllDevicesWidget::AllDevicesWidget(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), keeper_(this) {
    setObjectName(QStringLiteral("all-devices"));
    layout_ = kit::column_layout(this, 1);

    looking_ = kit::busy_line(QString(), this);
    layout_->addWidget(looking_);
    message_ = kit::small_text(QString(), tone_color(app::Tone::Muted), this);
    layout_->addWidget(message_);
    rows_box_ = kit::column(1, this);
    layout_->addWidget(rows_box_);

    footer_ = kit::column(0.5, this);
    notice_ = kit::small_text(QString(), tone_color(app::Tone::Muted), footer_);
    footer_->layout()->addWidget(notice_);
    buttons_ = new QWidget(footer_);
    QHBoxLayout* buttons_layout = kit::row_layout(buttons_);
    update_all_ = kit::button(QString::fromLatin1(app::kUpdateAllId), QString(), buttons_);
    update_all_->setProperty("variant", "primary");
    check_all_ = kit::button(QString::fromLatin1(app::kCheckAllId), QString(), buttons_);
    buttons_layout->addWidget(update_all_, 0, Qt::AlignVCenter);
    buttons_layout->addWidget(check_all_, 0, Qt::AlignVCenter);
    buttons_layout->addStretch(1);
    footer_->layout()->addWidget(buttons_);
    layout_->addWidget(footer_);
    // The updates end with Check Again where the update-all button was, if it does not come back.
    keeper_.stand_in(check_all_);
    keeper_.hands_on(update_all_);

    frame_ = new QTimer(this);
    frame_->setSingleShot(true);
    frame_->setTimerType(Qt::PreciseTimer);
    connect(frame_, &QTimer::timeout, this, &AllDevicesWidget::refresh_dirty_rows);

    connect(update_all_, &QPushButton::clicked, this, [this] {
        if (actions_.update_all) actions_.update_all();
    });
    connect(check_all_, &QPushButton::clicked, this, [this] {
        if (actions_.check_all) actions_.check_all();
    });
    refresh();
}

AllDevicesWidget::AllDevicesWidget(const std::weak_ptr<app::AllDevices>& page, QWidget* parent)
    : AllDevicesWidget(page_actions(page), parent) {
    subscription_ = follow(page, this);
    if (auto held = page.lock()) {
        row_subscription_ = held->observe_rows([this](std::size_t index) { row_changed(index); });
    }
}

void AllDevicesWidget::refresh() {
    if (!actions_.view) return;
    const app::AllDevicesView view = actions_.view();
    using Kind = app::AllDevicesView::Kind;

    keeper_.set_visible(looking_, view.kind == Kind::Looking);
    if (view.kind == Kind::Looking) looking_->set_text(kit::qtext(view.message));
    const bool message = view.kind == Kind::ListError || view.kind == Kind::NoDevices;
    keeper_.set_visible(message_, message);
    if (message) {
        kit::set_text(message_, kit::qtext(view.message));
        kit::set_text_color(message_, tone_color(view.kind == Kind::ListError ? app::Tone::Danger
                                                                              : app::Tone::Muted));
    }
    // The error and its Retry sit closer together than the rows and their buttons.
    layout_->setSpacing(brand::rem(view.kind == Kind::ListError ? 0.75 : 1));

    // One row widget per row, kept while the row is there.
    while (rows_.size() < view.rows.size()) {
        auto* row = new Row(&keeper_, rows_box_);
        rows_box_->layout()->addWidget(row);
        rows_.push_back(row);
    }
    while (rows_.size() > view.rows.size()) {
        Row* row = rows_.back();
        rows_.pop_back();
        keeper_.release(row);
        delete row;  // nothing in a row is clicked
    }
    std::vector<std::pair<Row*, const app::DeviceRowView*>> shown;
    for (std::size_t i = 0; i < view.rows.size(); ++i) shown.emplace_back(rows_[i], &view.rows[i]);
    show_rows(shown);
    dirty_rows_.clear();
    frame_->stop();
    keeper_.set_visible(rows_box_, view.kind == Kind::Rows);

    keeper_.set_visible(notice_, view.notice.has_value());
    if (view.notice) kit::set_text(notice_, kit::qtext(*view.notice));
    show_button(update_all_, view.update_label);
    show_button(check_all_, view.check_label);
    keeper_.set_visible(buttons_, view.update_label || view.check_label);
    keeper_.set_visible(footer_, view.notice || view.update_label || view.check_label);
    keeper_.restore();
}

// A row holds no control: drawing it again moves no focus and no Tab stop, so the rest of the
// window is left as it is.
void AllDevicesWidget::refresh_row(std::size_t index) {
    dirty_rows_.insert(index);
    refresh_dirty_rows();
}

// The rows the page changed are drawn together, at most once a display frame: with many boards
// updating at once, their progress comes far more often than a display shows it. The first change
// after a frame without one is drawn once the event that made it has ended.
void AllDevicesWidget::row_changed(std::size_t index) {
    const bool first = dirty_rows_.empty();
    dirty_rows_.insert(index);
    if (!first || frame_->isActive()) return;
    const qint64 since = rows_drawn_.isValid() ? rows_drawn_.elapsed() : kFrameMs;
    frame_->start(static_cast<int>(std::clamp<qint64>(kFrameMs - since, 0, kFrameMs)));
}

void AllDevicesWidget::refresh_dirty_rows() {
    rows_drawn_.start();
    std::set<std::size_t> dirty;
    dirty.swap(dirty_rows_);
    if (!actions_.row_view || !rows_box_->isVisibleTo(this)) return;
    std::vector<std::pair<Row*, app::DeviceRowView>> views;
    for (std::size_t index : dirty) {
        if (index >= rows_.size()) break;
        if (auto view = actions_.row_view(index)) {
            views.emplace_back(rows_[index], std::move(*view));
        }
    }
    std::vector<std::pair<Row*, const app::DeviceRowView*>> shown;
    for (const auto& [row, view] : views) shown.emplace_back(row, &view);
    show_rows(shown);
}

// Showing a widget lays the window out at once. While rows show or hide parts, the list is
// hidden, so that the window is laid out once when it shows again, not once for each part.
void AllDevicesWidget::show_rows(
    const std::vector<std::pair<Row*, const app::DeviceRowView*>>& shown) {
    const bool reshaping = rows_box_->isVisible() &&
                           std::any_of(shown.begin(), shown.end(),
                                       [](const auto& s) { return s.first->reshapes(*s.second); });
    if (reshaping) rows_box_->hide();
    for (const auto& [row, view] : shown) row->show_view(*view);
    if (reshaping) rows_box_->show();
}

void AllDevicesWidget::show_button(QPushButton* button, const std::optional<std::string>& label) {
    keeper_.set_visible(button, label.has_value());
    if (label) kit::set_text(button, kit::qtext(*label));
}

}  // namespace korvane::gui
