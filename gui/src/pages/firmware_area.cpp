#include "pages/firmware_area.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/elements.hpp"
#include "pages/page_widgets.hpp"
#include "release_notes.hpp"

namespace korvane::gui {

namespace {

QPushButton* button(const char* id, QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(id));
    b->hide();
    return b;
}

}  // namespace

FirmwareArea::FirmwareArea(std::shared_ptr<const DeviceActions> actions, FocusKeeper* keeper,
                           QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), keeper_(keeper) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(brand::rem(1));

    hint_ = kit::small_text(QString(), tone_color(app::Tone::Muted), this);
    hint_->setObjectName(QStringLiteral("firmware-hint"));
    layout->addWidget(hint_);

    // The panel.
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("firmware-panel"));
    panel_layout_ = new QVBoxLayout(panel_);
    panel_layout_->setContentsMargins(0, 0, 0, 0);
    headline_row_ = new QWidget(panel_);
    headline_layout_ = new QHBoxLayout(headline_row_);
    headline_layout_->setContentsMargins(0, 0, 0, 0);
    headline_layout_->setSpacing(brand::rem(0.5));
    headline_ = new QLabel(headline_row_);
    headline_->setObjectName(QStringLiteral("firmware-headline"));
    headline_->setWordWrap(true);
    headline_layout_->addWidget(headline_, 1, Qt::AlignVCenter);
    panel_layout_->addWidget(headline_row_);

    busy_ = kit::busy_line(QString(), panel_);
    panel_layout_->addWidget(busy_);

    progress_ = new QWidget(panel_);
    auto* progress_layout = new QVBoxLayout(progress_);
    progress_layout->setContentsMargins(0, 0, 0, 0);
    progress_layout->setSpacing(brand::rem(0.5));
    QWidget* progress_row = nullptr;
    QHBoxLayout* progress_row_layout = spread_row(progress_, progress_row);
    progress_label_ = new QLabel(progress_row);
    progress_label_->setObjectName(QStringLiteral("progress-label"));
    percent_ = kit::small_text(QString(), tone_color(app::Tone::Muted), progress_row);
    percent_->setObjectName(QStringLiteral("progress-percent"));
    progress_row_layout->addWidget(progress_label_, 0, Qt::AlignVCenter);
    progress_row_layout->addStretch(1);
    progress_row_layout->addWidget(percent_, 0, Qt::AlignVCenter);
    bar_ = new QProgressBar(progress_);
    bar_->setRange(0, 100);
    bar_->setTextVisible(false);
    progress_layout->addWidget(bar_);
    panel_layout_->addWidget(progress_);

    note_ = kit::small_text(QString(), tone_color(app::Tone::Muted), panel_);
    note_->setObjectName(QStringLiteral("firmware-note"));
    panel_layout_->addWidget(note_);

    button_row_ = new QWidget(panel_);
    button_layout_ = new QHBoxLayout(button_row_);
    button_layout_->setContentsMargins(0, 0, 0, 0);
    button_layout_->addStretch(1);
    panel_layout_->addWidget(button_row_);
    check_ = button("check-updates", button_row_);
    install_ = button("start-update", button_row_);
    install_->setProperty("variant", "primary");
    retry_ = button("retry", button_row_);
    for (QPushButton* b : {check_, install_, retry_}) place_button(b, false);
    on_click(check_, actions_, &DeviceActions::check_for_updates);
    connect(install_, &QPushButton::clicked, this, [this] {
        if (actions_->install) actions_->install(plan_);
    });
    on_click(retry_, actions_, &DeviceActions::retry);

    keep_plugged_in_ =
        kit::small_text(qtext(app::kKeepPluggedIn), tone_color(app::Tone::Muted), panel_);
    keep_plugged_in_->setObjectName(QStringLiteral("keep-plugged-in"));
    panel_layout_->addWidget(keep_plugged_in_);
    layout->addWidget(panel_);

    // The bootloader banner.
    banner_ = new QWidget(this);
    banner_->setObjectName(QStringLiteral("bootloader-banner"));
    auto* banner_layout = new QVBoxLayout(banner_);
    banner_layout->setContentsMargins(0, 0, 0, 0);
    banner_layout->setSpacing(brand::rem(0.75));
    auto* banner_title = new QLabel(qtext(app::kBannerTitle), banner_);
    set_tone(banner_title, app::Tone::Normal, true);
    banner_layout->addWidget(banner_title);
    banner_layout->addWidget(
        kit::small_text(qtext(app::kBannerText), tone_color(app::Tone::Muted), banner_));
    auto* update = new QPushButton(qtext(app::kBannerButton), banner_);
    update->setObjectName(QStringLiteral("update-bootloader"));
    banner_layout->addWidget(update, 0, Qt::AlignLeft);
    connect(update, &QPushButton::clicked, this, [this] {
        if (actions_->update_bootloader) actions_->update_bootloader(banner_mac_);
    });
    layout->addWidget(banner_);

    all_devices_slot_ = new QWidget(this);
    all_devices_slot_->setObjectName(QStringLiteral("all-devices-slot"));
    auto* slot_layout = new QVBoxLayout(all_devices_slot_);
    slot_layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(all_devices_slot_);
}

void FirmwareArea::place_button(QPushButton* button, bool in_row) {
    QHBoxLayout* to = in_row ? headline_layout_ : button_layout_;
    QHBoxLayout* from = in_row ? button_layout_ : headline_layout_;
    if (to->indexOf(button) >= 0) return;
    from->removeWidget(button);
    // In the headline row at its right end; in the row of its own at the left.
    if (in_row) {
        to->addWidget(button, 0, Qt::AlignVCenter);
    } else {
        to->insertWidget(0, button, 0, Qt::AlignVCenter);
    }
}

void FirmwareArea::show_view(const app::FirmwareAreaView& view) {
    using Kind = app::FirmwareAreaView::Kind;
    keeper_->set_visible(hint_, view.kind == Kind::Hint);
    set_text(hint_, qtext(view.hint));
    keeper_->set_visible(panel_, view.kind == Kind::Panel);
    if (view.kind == Kind::Panel) show_panel(view.panel);
    keeper_->set_visible(banner_, view.kind == Kind::Panel && view.banner.has_value());
    if (view.banner) banner_mac_ = *view.banner;

    const bool all = view.kind == Kind::AllDevices;
    if (all && all_devices_ == nullptr && actions_->all_devices) {
        all_devices_ = actions_->all_devices(all_devices_slot_);
        if (all_devices_ != nullptr) all_devices_slot_->layout()->addWidget(all_devices_);
    } else if (!all && all_devices_ != nullptr) {
        keeper_->release(all_devices_);
        all_devices_->hide();
        all_devices_->deleteLater();
        all_devices_ = nullptr;
    }
    keeper_->set_visible(all_devices_slot_, all);
}

void FirmwareArea::show_panel(const app::FirmwarePanelView& view) {
    panel_layout_->setSpacing(brand::rem(view.wide_gap ? 0.75 : 0.5));

    keeper_->set_visible(headline_, view.headline.has_value());
    if (view.headline) {
        set_text(headline_, qtext(view.headline->text));
        set_tone(headline_, view.headline->tone, view.headline_medium);
    }
    if (view.notes != notes_view_) {
        if (notes_ != nullptr) {
            keeper_->release(notes_);
            notes_->hide();
            notes_->deleteLater();
            notes_ = nullptr;
        }
        notes_view_ = view.notes;
        if (view.notes) {
            notes_ = whats_new_section(qtext(view.notes->id), qtext(view.notes->title),
                                       qtext(view.notes->notes), headline_row_);
            headline_layout_->addWidget(notes_, 0, Qt::AlignVCenter);
        }
    }
    const bool in_row = view.button && view.button_in_row;
    keeper_->set_visible(headline_row_, view.headline.has_value() || notes_ != nullptr || in_row);

    keeper_->set_visible(busy_, view.busy.has_value());
    if (view.busy) busy_->set_text(qtext(*view.busy));

    keeper_->set_visible(progress_, view.progress.has_value());
    if (view.progress) {
        bar_->setObjectName(qtext(view.progress->id));
        set_text(progress_label_, qtext(view.progress->label));
        set_text(percent_, qtext(view.progress->percent));
        bar_->setValue(view.progress->value);
    }

    keeper_->set_visible(note_, view.note.has_value());
    if (view.note) {
        set_text(note_, qtext(view.note->text));
        kit::set_text_color(note_, tone_color(view.note->tone));
    }

    for (QPushButton* b : {check_, install_, retry_}) {
        const bool shown = view.button && b->objectName() == qtext(view.button->id);
        if (shown) {
            place_button(b, in_row);
            if (b->text() != qtext(view.button->label)) b->setText(qtext(view.button->label));
        }
        keeper_->set_visible(b, shown);
    }
    keeper_->set_visible(button_row_, view.button.has_value() && !in_row);
    plan_ = view.plan;

    keeper_->set_visible(keep_plugged_in_, view.keep_plugged_in);
}

}  // namespace korvane::gui
