#include "pages/device_page.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/elements.hpp"
#include "kit/group_box.hpp"
#include "korvane/app/updater.hpp"
#include "pages/all_devices_widget.hpp"
#include "pages/firmware_area.hpp"
#include "pages/network_section.hpp"
#include "pages/page_widgets.hpp"

namespace korvane::gui {

// --- Shared pieces
// --------------------------------------------------------------------------------

QColor tone_color(app::Tone tone) {
    const brand::Theme& theme = brand::theme();
    switch (tone) {
        case app::Tone::Normal:
            return theme.color(QStringLiteral("foreground"));
        case app::Tone::Success:
            return theme.color(QStringLiteral("success.background"));
        case app::Tone::Muted:
            return theme.color(QStringLiteral("muted.foreground"));
        case app::Tone::Warning:
            return theme.color(QStringLiteral("warning.background"));
        case app::Tone::Danger:
            return theme.color(QStringLiteral("danger.background"));
    }
    return theme.color(QStringLiteral("foreground"));
}

void set_tone(QLabel* label, app::Tone tone, bool medium) {
    QString style = QStringLiteral("color: %1;").arg(tone_color(tone).name(QColor::HexArgb));
    if (medium) style += QStringLiteral(" font-weight: 500;");
    if (label->styleSheet() != style) label->setStyleSheet(style);
}

QHBoxLayout* spread_row(QWidget* column, QWidget*& row) {
    row = new QWidget(column);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(brand::rem(0.5));
    column->layout()->addWidget(row);
    return layout;
}

QVBoxLayout* column_layout(QWidget* widget, double gap) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(brand::rem(gap));
    return layout;
}

void on_click(QAbstractButton* button, const std::shared_ptr<const DeviceActions>& actions,
              std::function<void()> DeviceActions::*action) {
    QObject::connect(button, &QAbstractButton::clicked, button, [actions, action] {
        if (const std::function<void()>& run = (*actions).*action) run();
    });
}

void FocusKeeper::park_if_inside(QWidget* widget) {
    QWidget* focused = QApplication::focusWidget();
    if (focused == nullptr || (focused != widget && !widget->isAncestorOf(focused))) return;
    parked_ = focused;
    page_->setFocus(Qt::OtherFocusReason);
}

void FocusKeeper::set_visible(QWidget* widget, bool visible) {
    // A widget never shown or hidden by hand follows its parent: hide it all the same.
    const bool set_by_hand = widget->testAttribute(Qt::WA_WState_ExplicitShowHide);
    if (set_by_hand && widget->isHidden() == !visible) return;
    if (!visible) park_if_inside(widget);
    widget->setVisible(visible);
}

void FocusKeeper::set_enabled(QWidget* widget, bool enabled) {
    if (widget->isEnabled() == enabled) return;
    if (!enabled) park_if_inside(widget);
    widget->setEnabled(enabled);
}

void FocusKeeper::release(QWidget* widget) {
    park_if_inside(widget);
    if (parked_ == widget || (parked_ && widget->isAncestorOf(parked_))) parked_ = nullptr;
}

void FocusKeeper::restore() {
    if (!parked_ || QApplication::focusWidget() != page_) return;
    if (!parked_->isVisibleTo(page_) || !parked_->isEnabled()) return;
    parked_->setFocus(Qt::OtherFocusReason);
    parked_ = nullptr;
}

DeviceActions updater_actions(std::weak_ptr<app::Updater> weak) {
    // Each action finds the Updater, or does nothing once it is gone.
    auto on = [weak](auto fn) {
        return [weak, fn](auto... args) {
            if (auto updater = weak.lock()) fn(*updater, std::move(args)...);
        };
    };
    DeviceActions a;
    a.view = [weak] {
        auto updater = weak.lock();
        return updater ? app::device_page_view(app::page_state(*updater)) : app::DevicePageView{};
    };
    a.observe = [weak](std::function<void()> fn) -> app::Subscription {
        if (auto updater = weak.lock()) return updater->observe(std::move(fn));
        return {};
    };
    a.connect = on([](app::Updater& u) { u.open_chosen_device(true); });
    a.choose_device = on([](app::Updater& u, std::size_t row) { u.connect_device(row); });
    a.identify = on([](app::Updater& u) { u.identify_device(); });
    a.disconnect = on([](app::Updater& u) { u.disconnect_device(); });
    a.check_for_updates = on([](app::Updater& u) { u.check_for_updates(); });
    a.install = on([](app::Updater& u, std::vector<releases::Release> plan) {
        u.start_firmware_update(std::move(plan), 0);
    });
    a.retry = on([](app::Updater& u) { u.retry_after_failure(); });
    a.update_bootloader =
        on([](app::Updater& u, client::MacAddress mac) { u.start_bootloader_update(mac); });
    a.set_network_input = on([](app::Updater& u, app::NetworkInput input, std::string text) {
        u.wifi().set_input(input, std::move(text));
    });
    a.choose_wifi_mode =
        on([](app::Updater& u, client::WifiMode mode) { u.wifi().choose_mode(mode); });
    a.save_network = on([](app::Updater& u) { u.wifi().save(); });
    a.reset_network = on([](app::Updater& u) { u.wifi().reset(); });
    a.restart_now = on([](app::Updater& u) { u.restart_and_reopen(); });
    a.all_devices = [weak](QWidget* parent) -> QWidget* {
        auto updater = weak.lock();
        auto page = updater ? updater->all_devices() : nullptr;
        return page ? new AllDevicesWidget(page, parent) : nullptr;
    };
    return a;
}

// --- The page
// -------------------------------------------------------------------------------------

namespace {

QPushButton* button(const char* id, const char* label, QWidget* parent) {
    auto* b = new QPushButton(QString::fromUtf8(label), parent);
    b->setObjectName(QString::fromLatin1(id));
    return b;
}

}  // namespace

DevicePage::DevicePage(DeviceActions actions, QWidget* parent)
    : QWidget(parent),
      actions_(std::make_shared<const DeviceActions>(std::move(actions))),
      keeper_(this) {
    setObjectName(QStringLiteral("device-content"));
    QVBoxLayout* page = kit::page_layout(this);

    // Device.
    QWidget* device = new QWidget(this);
    column_layout(device, 0.5);
    QHBoxLayout* row = spread_row(device, status_row_);
    auto* left = new QWidget(status_row_);
    auto* left_layout = new QHBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(brand::rem(0.5));
    status_ = kit::status_indicator(QString(), tone_color(app::Tone::Muted), left);
    status_->setObjectName(QStringLiteral("device-status"));
    detail_ = kit::small_text(QString(), tone_color(app::Tone::Muted), left);
    detail_->setObjectName(QStringLiteral("device-detail"));
    detail_->setWordWrap(false);
    left_layout->addWidget(status_, 0, Qt::AlignVCenter);
    left_layout->addWidget(detail_, 0, Qt::AlignVCenter);
    row->addWidget(left, 0, Qt::AlignVCenter);
    row->addStretch(1);
    auto* right = new QWidget(status_row_);
    auto* right_layout = new QHBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    right_layout->setSpacing(brand::rem(0.5));
    connect_ = button("connect", "Connect", right);
    connect_->setProperty("variant", "primary");
    identify_ = button("identify", "Identify", right);
    identify_->setToolTip(qtext(app::kIdentifyTooltip));
    disconnect_ = button("disconnect", "Disconnect", right);
    for (QPushButton* b : {connect_, identify_, disconnect_}) right_layout->addWidget(b);
    row->addWidget(right, 0, Qt::AlignVCenter);

    busy_ = kit::busy_line(QString(), device);
    busy_->setObjectName(QStringLiteral("device-busy"));
    device->layout()->addWidget(busy_);
    message_ = kit::small_text(QString(), tone_color(app::Tone::Muted), device);
    message_->setObjectName(QStringLiteral("device-message"));
    device->layout()->addWidget(message_);
    chooser_ = new QWidget(device);
    chooser_->setObjectName(QStringLiteral("device"));
    chooser_->setAccessibleName(QStringLiteral("Device"));
    column_layout(chooser_, 0.25);
    rows_ = new QButtonGroup(chooser_);
    rows_->setExclusive(true);
    device->layout()->addWidget(chooser_);
    page->addWidget(kit::titled_section(QStringLiteral("Device"), device, this));

    on_click(connect_, actions_, &DeviceActions::connect);
    on_click(identify_, actions_, &DeviceActions::identify);
    on_click(disconnect_, actions_, &DeviceActions::disconnect);
    // Only a click: a row checked by a redraw chooses nothing. The click checked the row
    // itself; what is checked then is what the view says, also when the choice was refused.
    connect(rows_, &QButtonGroup::idClicked, this, [this](int index) {
        if (actions_->choose_device && index >= 0) {
            actions_->choose_device(static_cast<std::size_t>(index));
        }
        refresh();
    });

    // Firmware Update.
    firmware_ = new FirmwareArea(actions_, &keeper_, this);
    page->addWidget(kit::titled_section(QStringLiteral("Firmware Update"), firmware_, this));

    // Network.
    network_ = new NetworkSection(actions_, &keeper_, this);
    network_box_ = kit::titled_section(QStringLiteral("Network"), network_, this);
    network_box_->setObjectName(QStringLiteral("network-section"));
    page->addWidget(network_box_);

    if (actions_->observe) subscription_ = actions_->observe([this] { refresh(); });
    refresh();
}

DevicePage::~DevicePage() {
    subscription_.reset();
}

void DevicePage::refresh() {
    if (!actions_->view) return;
    const app::DevicePageView view = actions_->view();
    show_header(view.header);
    firmware_->show_view(view.firmware);
    keeper_.set_visible(network_box_, view.network.has_value());
    if (view.network) network_->show_view(*view.network);
    keeper_.restore();
}

void DevicePage::show_header(const app::DeviceHeaderView& view) {
    keeper_.set_visible(status_row_, view.status.has_value());
    if (view.status) {
        const QColor color = tone_color(view.status->tone);
        if (status_->label()->text() != qtext(view.status->text) || status_->color() != color) {
            status_->set(qtext(view.status->text), color);
        }
    }
    keeper_.set_visible(detail_, view.detail.has_value());
    if (view.detail) set_text(detail_, qtext(*view.detail));
    keeper_.set_visible(connect_, view.connect);
    keeper_.set_visible(identify_, view.device_buttons);
    keeper_.set_visible(disconnect_, view.device_buttons);
    keeper_.set_enabled(identify_, view.device_buttons_enabled);
    keeper_.set_enabled(disconnect_, view.disconnect_enabled);

    keeper_.set_visible(busy_, view.busy.has_value());
    if (view.busy) busy_->set_text(qtext(*view.busy));
    keeper_.set_visible(message_, view.message.has_value());
    if (view.message) {
        set_text(message_, qtext(view.message->text));
        kit::set_text_color(message_, tone_color(view.message->tone));
    }
    keeper_.set_visible(chooser_, view.chooser.has_value());
    if (view.chooser) show_chooser(*view.chooser);
}

void DevicePage::show_chooser(const app::ChooserView& view) {
    if (view.rows != row_labels_) {
        for (QAbstractButton* old : rows_->buttons()) {
            rows_->removeButton(old);
            keeper_.release(old);
            old->hide();
            old->deleteLater();
        }
        int index = 0;
        for (const std::string& label : view.rows) {
            auto* radio = new QRadioButton(qtext(label), chooser_);
            radio->setObjectName(QStringLiteral("device-%1").arg(index));
            rows_->addButton(radio, index++);
            chooser_->layout()->addWidget(radio);
        }
        row_labels_ = view.rows;
    }
    QAbstractButton* selected =
        view.selected ? rows_->button(static_cast<int>(*view.selected)) : nullptr;
    if (selected != nullptr) {
        if (!selected->isChecked()) selected->setChecked(true);
    } else if (rows_->checkedButton() != nullptr) {
        // No row chosen: an exclusive group keeps one checked, so let go of it for a moment.
        rows_->setExclusive(false);
        rows_->checkedButton()->setChecked(false);
        rows_->setExclusive(true);
    }
    keeper_.set_enabled(chooser_, view.enabled);
}

}  // namespace korvane::gui
