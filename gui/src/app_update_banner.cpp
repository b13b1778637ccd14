#include "app_update_banner.hpp"

#include <QHBoxLayout>
#include <QPushButton>

namespace korvane::gui {

AppUpdateBanner::AppUpdateBanner(std::shared_ptr<app::AppUpdate> app_update, LinkOpener open_link,
                                 QWidget* parent)
    : QWidget(parent), app_update_(std::move(app_update)), open_link_(std::move(open_link)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    button_ = new QPushButton(this);
    button_->setObjectName(QStringLiteral("app-update"));
    button_->setProperty("variant", "primary");
    button_->hide();
    layout->addWidget(button_);
    connect(button_, &QPushButton::clicked, this, [this] {
        // The click data is made at drawing time: the download is chosen anew each time.
        auto banner = app_update_->banner();
        if (!banner) return;
        if (auto notes = app_update_->download_clicked(banner->click)) {
            open_release_notes(this, *notes, open_link_);
        }
    });
    if (app_update_) {
        subscription_ = app_update_->observe([this] { refresh(); });
        refresh();
    }
}

void AppUpdateBanner::refresh() {
    auto banner = app_update_->banner();
    button_->setVisible(banner.has_value());
    if (banner) button_->setText(QString::fromStdString(banner->label));
}

}  // namespace korvane::gui
