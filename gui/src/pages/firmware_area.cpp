/*
 * Switches the firmware section between a hint line, the panel with an optional banner below it,
 * and the list of all devices. `show_view` is the way in: it builds the panel and the banner when
 * first needed, then passes the panel's details to `show_panel`. Those two stay and are only shown
 * or hidden, while the list is deleted as soon as another kind is drawn. The panel's three buttons
 * move between the headline row and a row of their own through `place_button`. What the install
 * and bootloader buttons pass is stored while drawing and read at the click.
 */
#include "pages/firmware_area.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/build.hpp"
#include "kit/elements.hpp"
#include "kit/spread_row.hpp"
#include "pages/page_widgets.hpp"

namespace korvane::gui {

namespace {

// Starts hidden and without a label: `show_panel` finds the button by its id, then labels and
// shows it.
QPushButton* hidden_button(const char* id, QWidget* parent) {
    QPushButton* b = kit::button(QString::fromLatin1(id), QString(), parent);
    b->hide();
    return b;
}

}  // namespace

// `actions` and `keeper` must not be null, as both are used without a check; single callbacks such
// as `install` may be empty. The keeper is not owned and has to be valid whenever a view is shown.
FirmwareArea::FirmwareArea(std::shared_ptr<const DeviceActions> actions, kit::FocusKeeper* keeper,
                           QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), keeper_(keeper) {
    QVBoxLayout* layout = kit::column_layout(this, 1);

    hint_ = kit::small_text(QString(), tone_color(app::Tone::Muted), this);
    hint_->setObjectName(QStringLiteral("firmware-hint"));
    layout->addWidget(hint_);

    // The panel and the bootloader banner are made when a view first shows them: no board is
    // connected at the start.
    all_devices_slot_ = new QWidget(this);
    all_devices_slot_->setObjectName(QStringLiteral("all-devices-slot"));
    // The slot holds a fixed place at the end of the column, so the list can come and go inside
    // it, and `build_banner` can use it as a landmark.
    kit::no_margins(new QVBoxLayout(all_devices_slot_));
    layout->addWidget(all_devices_slot_);
}

// Called once, from `show_view`. The panel's widget pointers are null until then, so `show_panel`
// may only run after it.
void FirmwareArea::build_panel() {
    // The panel. The headline row: the headline, and at its right end the notes button and the
    // button when it sits in the row.
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("firmware-panel"));
    panel_layout_ = kit::column_layout(panel_);
    headline_ = kit::text_label();
    headline_->setObjectName(QStringLiteral("firmware-headline"));
    headline_->setWordWrap(true);
    headline_end_ = new QWidget;
    headline_end_layout_ = kit::row_layout(headline_end_);
    notes_ = NotesButton(headline_end_layout_, keeper_);
    headline_row_ = kit::spread_row(panel_, headline_, headline_end_);
    panel_layout_->addWidget(headline_row_);

    busy_ = kit::busy_line(QString(), panel_);
    panel_layout_->addWidget(busy_);

    progress_ = kit::column(0.5, panel_);
    progress_label_ = kit::text_label();
    progress_label_->setObjectName(QStringLiteral("progress-label"));
    percent_ = kit::small_text(QString(), tone_color(app::Tone::Muted));
    percent_->setObjectName(QStringLiteral("progress-percent"));
    percent_->setWordWrap(false);
    progress_->layout()->addWidget(kit::spread_row(progress_, progress_label_, percent_));
    bar_ = new QProgressBar(progress_);
    bar_->setRange(0, 100);
    bar_->setTextVisible(false);
    progress_->layout()->addWidget(bar_);
    panel_layout_->addWidget(progress_);

    note_ = kit::small_text(QString(), tone_color(app::Tone::Muted), panel_);
    note_->setObjectName(QStringLiteral("firmware-note"));
    panel_layout_->addWidget(note_);

    button_row_ = new QWidget(panel_);
    button_layout_ = kit::row_layout(button_row_);
    // The stretch stays last in this row because `place_button` inserts at index 0, which keeps
    // the button at the left.
    button_layout_->addStretch(1);
    panel_layout_->addWidget(button_row_);
    check_ = hidden_button("check-updates", button_row_);
    install_ = hidden_button("start-update", button_row_);
    install_->setProperty("variant", "primary");
    retry_ = hidden_button("retry", button_row_);
    // Gives each button a first place in the row of its own. None is in a layout yet, so the
    // removal from the headline row has no effect here.
    for (QPushButton* b : {check_, install_, retry_}) place_button(b, false);
    on_click(check_, actions_, &DeviceActions::check_for_updates);
    connect(install_, &QPushButton::clicked, this, [this] {
        // Passes the plan of the last drawing, which is the one the label described.
        if (actions_->install) actions_->install(plan_);
    });
    on_click(retry_, actions_, &DeviceActions::retry);
    // Where an operation's button went: Retry after a failure, Check Again (or Check for
    // Updates) after the rest.
    keeper_->stand_in(retry_, -1);
    keeper_->stand_in(check_, -1);
    for (QPushButton* b : {check_, install_, retry_}) keeper_->hands_on(b);

    keep_plugged_in_ =
        kit::small_text(kit::qtext(app::kKeepPluggedIn), tone_color(app::Tone::Muted), panel_);
    keep_plugged_in_->setObjectName(QStringLiteral("keep-plugged-in"));
    panel_layout_->addWidget(keep_plugged_in_);
    // The constructor gave this widget a column layout, which makes the cast valid. The panel goes
    // right after the hint: with the hint at 0 and the slot at 1, it takes 1 and the slot moves to
    // 2.
    auto* column = static_cast<QVBoxLayout*>(layout());
    column->insertWidget(column->indexOf(hint_) + 1, panel_);
}

// Called once, on the first panel view that carries a banner. The texts are fixed; only the
// address the button passes changes from one drawing to the next.
void FirmwareArea::build_banner() {
    // The bootloader banner.
    banner_ = kit::column(0.75, this);
    banner_->setObjectName(QStringLiteral("bootloader-banner"));
    QLayout* banner_layout = banner_->layout();
    QLabel* banner_title = kit::text_label(kit::qtext(app::kBannerTitle), banner_);
    set_tone(banner_title, app::Tone::Normal, true);
    banner_layout->addWidget(banner_title);
    banner_layout->addWidget(
        kit::small_text(kit::qtext(app::kBannerText), tone_color(app::Tone::Muted), banner_));
    QPushButton* update =
        kit::button(QStringLiteral("update-bootloader"), kit::qtext(app::kBannerButton), banner_);
    banner_layout->addWidget(update);
    banner_layout->setAlignment(update, Qt::AlignLeft);
    connect(update, &QPushButton::clicked, this, [this] {
        if (actions_->update_bootloader) actions_->update_bootloader(banner_mac_);
    });
    keeper_->hands_on(update);
    auto* column = static_cast<QVBoxLayout*>(layout());
    // Inserting at the slot's own index pushes the slot down. The panel exists by now, so the slot
    // is at 2: the banner takes 2, the slot 3, and the order stays hint, panel, banner, slot.
    column->insertWidget(column->indexOf(all_devices_slot_), banner_);
}

// Moves a button between the headline row's end and the row of its own. A button already in the
// right layout is left alone, so repeated drawings do not reorder anything.
void FirmwareArea::place_button(QPushButton* button, bool in_row) {
    QHBoxLayout* to = in_row ? headline_end_layout_ : button_layout_;
    QHBoxLayout* from = in_row ? button_layout_ : headline_end_layout_;
    if (to->indexOf(button) >= 0) return;
    from->removeWidget(button);
    // In the headline row at its right end; in the row of its own at the left.
    if (in_row) {
        to->addWidget(button, 0, Qt::AlignVCenter);
    } else {
        to->insertWidget(0, button, 0, Qt::AlignVCenter);
    }
}

// Draws one view. The panel and the banner are built before their visibility is set, and the null
// checks let a hint or a list be drawn before either exists.
void FirmwareArea::show_view(const app::FirmwareAreaView& view) {
    using Kind = app::FirmwareAreaView::Kind;
    keeper_->set_visible(hint_, view.kind == Kind::Hint);
    kit::set_text(hint_, kit::qtext(view.hint));
    if (view.kind == Kind::Panel && panel_ == nullptr) build_panel();
    if (panel_ != nullptr) keeper_->set_visible(panel_, view.kind == Kind::Panel);
    if (view.kind == Kind::Panel) show_panel(view.panel);
    // A banner counts only together with a panel; with any other kind it is hidden even if the
    // view carries an address.
    const bool banner = view.kind == Kind::Panel && view.banner.has_value();
    if (banner && banner_ == nullptr) build_banner();
    if (banner_ != nullptr) keeper_->set_visible(banner_, banner);
    if (view.banner) banner_mac_ = *view.banner;

    const bool all = view.kind == Kind::AllDevices;
    // The callback makes the list inside the slot. If it is empty or returns null the slot stays
    // empty, and the next view of this kind tries again.
    if (all && all_devices_ == nullptr && actions_->all_devices) {
        all_devices_ = actions_->all_devices(all_devices_slot_);
        if (all_devices_ != nullptr) all_devices_slot_->layout()->addWidget(all_devices_);
    } else if (!all && all_devices_ != nullptr) {
        // The keeper lets go of the list before it is deleted. `deleteLater` waits for the event
        // loop, so a handler inside the list that led here can still finish. The pointer is
        // cleared at once: `all_devices_view` gives null and the next all-devices view makes a new
        // list.
        keeper_->release(all_devices_);
        all_devices_->hide();
        all_devices_->deleteLater();
        all_devices_ = nullptr;
    }
    keeper_->set_visible(all_devices_slot_, all);
}

// Fills the panel from one view. Each optional part is hidden when absent, and its text is then
// left as it was.
void FirmwareArea::show_panel(const app::FirmwarePanelView& view) {
    panel_layout_->setSpacing(brand::rem(view.wide_gap ? 0.75 : 0.5));

    keeper_->set_visible(headline_, view.headline.has_value());
    if (view.headline) {
        kit::set_text(headline_, kit::qtext(view.headline->text));
        set_tone(headline_, view.headline->tone, view.headline_medium);
    }
    notes_.show(view.notes);
    const bool in_row = view.button && view.button_in_row;
    // Asked after `show`, which settles whether there is a notes button for this view.
    const bool notes = notes_.button() != nullptr;
    keeper_->set_visible(headline_end_, notes || in_row);
    // The row is needed for any of its parts: without a headline it still shows for a notes button
    // or for an action button placed in it.
    keeper_->set_visible(headline_row_, view.headline.has_value() || notes || in_row);

    keeper_->set_visible(busy_, view.busy.has_value());
    if (view.busy) busy_->set_text(kit::qtext(*view.busy));

    keeper_->set_visible(progress_, view.progress.has_value());
    if (view.progress) {
        bar_->setObjectName(kit::qtext(view.progress->id));
        kit::set_text(progress_label_, kit::qtext(view.progress->label));
        kit::set_text(percent_, kit::qtext(view.progress->percent));
        bar_->setValue(view.progress->value);
    }

    keeper_->set_visible(note_, view.note.has_value());
    if (view.note) {
        kit::set_text(note_, kit::qtext(view.note->text));
        kit::set_text_color(note_, tone_color(view.note->tone));
    }

    // The ids differ, so at most one button matches; a view without a button hides all three.
    for (QPushButton* b : {check_, install_, retry_}) {
        const bool shown = view.button && b->objectName() == kit::qtext(view.button->id);
        if (shown) {
            // Moved and labelled before it becomes visible, so it appears in its final place with
            // the right text.
            place_button(b, in_row);
            kit::set_text(b, kit::qtext(view.button->label));
        }
        keeper_->set_visible(b, shown);
    }
    // Hidden when its button has gone up to the headline row, which would otherwise leave an empty
    // row and its gap.
    keeper_->set_visible(button_row_, view.button.has_value() && !in_row);
    plan_ = view.plan;

    keeper_->set_visible(keep_plugged_in_, view.keep_plugged_in);
}

}  // namespace korvane::gui
