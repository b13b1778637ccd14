/*
 * Turns a snapshot of the driver's state into visible rows, and turns clicks back into calls on
 * the driver. The first constructor builds the widgets, wires the buttons and ends in `refresh`,
 * which picks the rows by the snapshot's kind and leaves the choice of button in the Ready row to
 * `show_action`. The second constructor binds the actions to a weakly held driver and subscribes
 * once the page is complete. The release to install is remembered from the last Ready drawing, so
 * a click matches the label the user saw.
 */
#include "driver_page.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/elements.hpp"
#include "kit/spread_row.hpp"
#include "pages/page_widgets.hpp"

namespace korvane::gui {

namespace {

// Each closure locks the weak pointer for one call only, so the page never keeps the driver alive
// between calls. Once the driver is gone, `view` gives a default-made view and the two buttons do
// nothing.
DriverPage::Actions driver_actions(const std::weak_ptr<app::Driver>& driver) {
    DriverPage::Actions actions;
    actions.view = [driver] {
        auto shown = driver.lock();
        return shown ? app::driver_page_view(*shown) : app::DriverPageView{};
    };
    actions.check = [driver] {
        if (auto shown = driver.lock()) shown->check();
    };
    actions.install = [driver](const releases::DriverRelease& release) {
        if (auto shown = driver.lock()) shown->install(release);
    };
    return actions;
}

}  // namespace

DriverPage::DriverPage(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), keeper_(this) {
    setObjectName(QStringLiteral("driver-content"));
    layout_ = kit::column_layout(this, 0.5);

    busy_ = kit::busy_line(QString(), this);
    layout_->addWidget(busy_);

    installed_ = kit::text_label();
    installed_->setObjectName(QStringLiteral("driver-installed"));
    actions_box_ = new QWidget;
    QHBoxLayout* actions_layout = kit::row_layout(actions_box_, 0.25);
    install_ = kit::button(QStringLiteral("install-driver"), QString(), actions_box_);
    check_ = kit::button(QStringLiteral("check-driver"), QString(), actions_box_);
    actions_layout->addWidget(install_);
    actions_layout->addWidget(check_);
    notes_ = NotesButton(actions_layout, &keeper_);
    ready_row_ = kit::spread_row(this, installed_, actions_box_);
    layout_->addWidget(ready_row_);

    download_label_ = kit::text_label();
    percent_ = kit::small_text(QString(), tone_color(app::Tone::Muted));
    percent_->setObjectName(QStringLiteral("driver-download-percent"));
    percent_->setWordWrap(false);
    download_row_ = kit::spread_row(this, download_label_, percent_);
    layout_->addWidget(download_row_);
    progress_ = new QProgressBar(this);
    // The bar counts whole percent; `refresh` rounds the view's value to fit.
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    layout_->addWidget(progress_);

    note_ = kit::small_text(QString(), tone_color(app::Tone::Muted), this);
    note_->setObjectName(QStringLiteral("driver-note"));
    layout_->addWidget(note_);
    hint_ = kit::small_text(QString(), tone_color(app::Tone::Muted), this);
    layout_->addWidget(hint_);

    failure_ = kit::small_text(QString(), tone_color(app::Tone::Danger), this);
    failure_->setObjectName(QStringLiteral("driver-failure"));
    layout_->addWidget(failure_);
    retry_ = kit::button(QStringLiteral("driver-retry"), QString(), this);
    layout_->addWidget(retry_);
    layout_->setAlignment(retry_, Qt::AlignLeft);
    // An install or a check that ends without its button hands the focus on to the button
    // shown in its place.
    for (QPushButton* b : {retry_, check_, install_}) {
        keeper_.stand_in(b);
        keeper_.hands_on(b);
    }

    // Each click acts on what the page showed when it was drawn.
    connect(install_, &QPushButton::clicked, this, [this] {
        // `release_` is empty until a Ready view brings a release, and again when a later one
        // brings none; the click then does nothing.
        if (release_ && actions_.install) actions_.install(*release_);
    });
    // Retry does the same as the check button: whatever failed, the way on is a new check, not a
    // repeated install.
    for (QPushButton* b : {check_, retry_}) {
        connect(b, &QPushButton::clicked, this, [this] {
            if (actions_.check) actions_.check();
        });
    }
    // Comes last because it touches every widget made above: it fills the empty labels and hides
    // the rows of the other states.
    refresh();
}

DriverPage::DriverPage(const std::weak_ptr<app::Driver>& driver, QWidget* parent)
    : DriverPage(driver_actions(driver), parent) {
    // The delegated constructor has built and drawn the page by now, so a redraw set off by the
    // driver finds every widget in place.
    subscription_ = follow(driver, this);
}

// Draws everything from a single snapshot, so the rows cannot mix two states. Texts are set only
// for the kind on show; hidden widgets keep their old ones.
void DriverPage::refresh() {
    if (!actions_.view) return;
    const app::DriverPageView view = actions_.view();
    using Kind = app::DriverPageView::Kind;
    const Kind kind = view.kind;
    layout_->setSpacing(brand::rem(kind == Kind::Failed ? 0.75 : 0.5));

    // Checking and Installing share the busy line; Installing adds `hint_`, which takes its text
    // from the same `note` field that Ready puts into `note_`.
    keeper_.set_visible(busy_, kind == Kind::Checking || kind == Kind::Installing);
    if (kind == Kind::Checking || kind == Kind::Installing) {
        busy_->set_text(kit::qtext(view.busy_text));
    }

    keeper_.set_visible(ready_row_, kind == Kind::Ready);
    keeper_.set_visible(note_, kind == Kind::Ready);
    if (kind == Kind::Ready) {
        kit::set_text(installed_, kit::qtext(view.installed_line));
        kit::set_text(note_, kit::qtext(view.note));
        show_action(view);
    }

    keeper_.set_visible(download_row_, kind == Kind::Downloading);
    keeper_.set_visible(progress_, kind == Kind::Downloading);
    if (kind == Kind::Downloading) {
        kit::set_text(download_label_, kit::qtext(view.download_label));
        kit::set_text(percent_, kit::qtext(view.percent));
        // The view names the bar, so the object name is set with each Downloading view and not in
        // the constructor.
        progress_->setObjectName(kit::qtext(view.progress_id));
        // The bar takes integers: 41.6 is shown as 42.
        progress_->setValue(qRound(view.progress_value));
    }

    keeper_.set_visible(hint_, kind == Kind::Installing);
    if (kind == Kind::Installing) kit::set_text(hint_, kit::qtext(view.note));

    keeper_.set_visible(failure_, kind == Kind::Failed);
    keeper_.set_visible(retry_, kind == Kind::Failed);
    if (kind == Kind::Failed) {
        kit::set_text(failure_, kit::qtext(view.failure_line));
        kit::set_text(retry_, kit::qtext(view.retry.label));
    }
    // Focus is settled last, when each row has its final visibility.
    keeper_.restore();
}

// Runs for Ready views only. The button whose object name equals the action's id is shown:
// "check-driver" shows `check_` and hides `install_`, and an id that matches neither hides both.
void DriverPage::show_action(const app::DriverPageView& view) {
    notes_.show(view.notes);
    for (QPushButton* b : {install_, check_}) {
        const bool shown = b->objectName() == kit::qtext(view.action.id);
        keeper_.set_visible(b, shown);
        if (shown) kit::set_text(b, kit::qtext(view.action.label));
    }
    // Assigned even when empty, so that a release from an earlier drawing cannot be installed
    // later.
    release_ = view.install_release;
}

}  // namespace korvane::gui
