/*
 * Keeps one button in step with the update entity's banner(). The constructor connects the click,
 * subscribes through follow() and draws once with refresh(). Drawing and clicking both lock the
 * weak pointer first and treat an entity that is gone like one without a banner.
 */
#include "app_update_banner.hpp"

#include <QHBoxLayout>
#include <QPushButton>

#include "kit/build.hpp"
#include "pages/page_widgets.hpp"

namespace korvane::gui {

AppUpdateBanner::AppUpdateBanner(std::weak_ptr<app::AppUpdate> app_update, LinkOpener open_link,
                                 QWidget* parent)
    : QWidget(parent),
      app_update_(std::move(app_update)),
      open_link_(std::move(open_link)),
      keeper_(this) {
    QHBoxLayout* layout = kit::row_layout(this);
    button_ = kit::button(QStringLiteral("app-update"), QString(), this);
    button_->setProperty("variant", "primary");
    button_->hide();
    layout->addWidget(button_);
    connect(button_, &QPushButton::clicked, this, [this] {
        // The click data is made at drawing time: the download is chosen anew each time.
        auto update = app_update_.lock();
        auto banner = update ? update->banner() : std::nullopt;
        if (!banner) return;
        // Release notes open only when the call gives some back.
        if (auto notes = update->download_clicked(banner->click)) {
            open_release_notes(this, *notes, open_link_);
        }
    });
    subscription_ = follow(app_update_, this);
    // Sets the label and visibility for the state the entity is already in; the button was created
    // hidden and without text.
    refresh();
}

void AppUpdateBanner::refresh() {
    auto update = app_update_.lock();
    auto banner = update ? update->banner() : std::nullopt;
    keeper_.set_visible(button_, banner.has_value());
    if (banner) kit::set_text(button_, kit::qtext(banner->label));
    keeper_.restore();
}

}  // namespace korvane::gui
