#include "pages/device_page.hpp"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/build.hpp"
#include "kit/elements.hpp"
#include "kit/group_box.hpp"
#include "kit/spread_row.hpp"
#include "korvane/app/device_controller.hpp"
#include "pages/all_devices_widget.hpp"
#include "pages/firmware_area.hpp"
#include "pages/network_section_widget.hpp"
#include "pages/page_widgets.hpp"

namespace korvane::gui {

DeviceActions controller_actions(std::weak_ptr<app::DeviceController> weak) {
    // Each action finds the DeviceController, or does nothing once it is gone.
    auto on = [weak](auto fn) {
        return [weak, fn](auto... args) {
            if (auto controller = weak.lock()) fn(*controller, std::move(args)...);
        };
    };
    DeviceActions a;
    a.view = [weak] {
        auto controller = weak.lock();
        return controller ? app::device_page_view(app::page_state(*controller))
                          : app::DevicePageView{};
    };
    a.observe = [weak](std::function<void()> fn) -> app::Subscription {
        if (auto controller = weak.lock()) return controller->observe(std::move(fn));
        return {};
    };
    a.connect = on([](app::DeviceController& u) { u.open_chosen_device(true); });
    a.choose_device = on([](app::DeviceController& u, std::size_t row) { u.connect_device(row); });
    a.identify = on([](app::DeviceController& u) { u.identify_device(); });
    a.disconnect = on([](app::DeviceController& u) { u.disconnect_device(); });
    a.check_for_updates = on([](app::DeviceController& u) { u.check_for_updates(); });
    a.install = on([](app::DeviceController& u, std::vector<releases::Release> plan) {
        u.start_firmware_update(std::move(plan), 0);
    });
    a.retry = on([](app::DeviceController& u) { u.retry_after_failure(); });
    a.update_bootloader = on(
        [](app::DeviceController& u, client::MacAddress mac) { u.start_bootloader_update(mac); });
    a.set_network_input =
        on([](app::DeviceController& u, app::NetworkInput input, std::string text) {
            u.network().set_input(input, std::move(text));
        });
    a.choose_wifi_mode =
        on([](app::DeviceController& u, client::WifiMode mode) { u.network().choose_mode(mode); });
    a.save_network = on([](app::DeviceController& u) { u.network().save(); });
    a.reset_network = on([](app::DeviceController& u) { u.network().reset(); });
    a.restart_now = on([](app::DeviceController& u) { u.restart_and_reopen(); });
    a.all_devices = [weak](QWidget* parent) -> QWidget* {
        auto controller = weak.lock();
        auto page = controller ? controller->all_devices() : nullptr;
        return page ? new AllDevicesWidget(page, parent) : nullptr;
    };
    return a;
}

namespace {

// The chooser's arrow keys move the focus between its rows and choose nothing: Space or a click
// chooses. (A radio button of an exclusive group would click each row an arrow reaches, which
// would connect every board on the way.)
class ChooserKeys : public QObject {
  public:
    ChooserKeys(QButtonGroup* rows, QObject* parent) : QObject(parent), rows_(rows) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        int step = 0;
        if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Left) step = -1;
        if (key->key() == Qt::Key_Down || key->key() == Qt::Key_Right) step = 1;
        if (step == 0 || key->modifiers() != Qt::NoModifier) return false;
        const QList<QAbstractButton*> rows = rows_->buttons();
        const auto at = rows.indexOf(qobject_cast<QAbstractButton*>(watched));
        if (at < 0) return false;
        for (auto i = at + step; i >= 0 && i < rows.size(); i += step) {
            QAbstractButton* row = rows[i];
            if (row->isVisible() && row->isEnabled()) {
                row->setFocus(Qt::TabFocusReason);
                break;
            }
        }
        return true;
    }

  private:
    QButtonGroup* rows_;
};

}  // namespace

// --- The page
// -------------------------------------------------------------------------------------

DevicePage::DevicePage(DeviceActions actions, QWidget* parent)
    : QWidget(parent),
      actions_(std::make_shared<const DeviceActions>(std::move(actions))),
      keeper_(this) {
    setObjectName(QStringLiteral("device-content"));
    QVBoxLayout* page = kit::page_layout(this);

    // Device: the status row with its buttons at the right end (under it when they do not fit).
    QWidget* device = kit::column(0.5, this);
    auto* left = new QWidget;
    QHBoxLayout* left_layout = kit::row_layout(left);
    status_ = kit::status_indicator(QString(), tone_color(app::Tone::Muted), left);
    status_->setObjectName(QStringLiteral("device-status"));
    detail_ = kit::small_text(QString(), tone_color(app::Tone::Muted), left);
    detail_->setObjectName(QStringLiteral("device-detail"));
    detail_->setWordWrap(false);
    left_layout->addWidget(status_, 0, Qt::AlignVCenter);
    left_layout->addWidget(detail_, 0, Qt::AlignVCenter);
    left_layout->addStretch(1);
    QWidget* right = kit::row();
    connect_ = kit::button(QStringLiteral("connect"), QStringLiteral("Connect"), right);
    connect_->setProperty("variant", "primary");
    identify_ = kit::button(QStringLiteral("identify"), QStringLiteral("Identify"), right);
    identify_->setToolTip(kit::qtext(app::kIdentifyTooltip));
    disconnect_ = kit::button(QStringLiteral("disconnect"), QStringLiteral("Disconnect"), right);
    for (QPushButton* b : {connect_, identify_, disconnect_}) right->layout()->addWidget(b);
    status_row_ = kit::spread_row(device, left, right);
    device->layout()->addWidget(status_row_);

    busy_ = kit::busy_line(QString(), device);
    busy_->setObjectName(QStringLiteral("device-busy"));
    device->layout()->addWidget(busy_);
    message_ = kit::small_text(QString(), tone_color(app::Tone::Muted), device);
    message_->setObjectName(QStringLiteral("device-message"));
    device->layout()->addWidget(message_);
    chooser_ = kit::column(0.25, device);
    chooser_->setObjectName(QStringLiteral("device"));
    chooser_->setAccessibleName(QStringLiteral("Device"));
    rows_ = new QButtonGroup(chooser_);
    rows_->setExclusive(true);
    row_keys_ = new ChooserKeys(rows_, this);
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

    // Firmware Update; its Retry and Check Again stand in for a button gone before Connect does.
    firmware_ = new FirmwareArea(actions_, &keeper_, this);
    keeper_.stand_in(connect_);
    for (QPushButton* b : {connect_, disconnect_}) keeper_.hands_on(b);
    page->addWidget(kit::titled_section(QStringLiteral("Firmware Update"), firmware_, this));

    // Network: made when a view first has it (no board is connected at the start).
    page->addStretch(1);
    page_layout_ = page;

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
    if (view.network && network_box_ == nullptr) {
        network_ = new NetworkSectionWidget(actions_, &keeper_, this);
        network_box_ = kit::titled_section(QStringLiteral("Network"), network_, this);
        network_box_->setObjectName(QStringLiteral("network-section"));
        // Under Firmware Update, above the stretch.
        page_layout_->insertWidget(page_layout_->count() - 1, network_box_);
    }
    if (network_box_ != nullptr) keeper_.set_visible(network_box_, view.network.has_value());
    if (view.network) network_->show_view(*view.network);
    keeper_.restore();
}

void DevicePage::show_header(const app::DeviceHeaderView& view) {
    keeper_.set_visible(status_row_, view.status.has_value());
    if (view.status) {
        const QColor color = tone_color(view.status->tone);
        if (status_->label()->text() != kit::qtext(view.status->text) ||
            status_->color() != color) {
            status_->set(kit::qtext(view.status->text), color);
        }
    }
    keeper_.set_visible(detail_, view.detail.has_value());
    if (view.detail) kit::set_text(detail_, kit::qtext(*view.detail));
    keeper_.set_visible(connect_, view.connect);
    keeper_.set_visible(identify_, view.device_buttons);
    keeper_.set_visible(disconnect_, view.device_buttons);
    keeper_.set_enabled(identify_, view.device_buttons_enabled);
    keeper_.set_enabled(disconnect_, view.disconnect_enabled);

    keeper_.set_visible(busy_, view.busy.has_value());
    if (view.busy) busy_->set_text(kit::qtext(*view.busy));
    keeper_.set_visible(message_, view.message.has_value());
    if (view.message) {
        kit::set_text(message_, kit::qtext(view.message->text));
        kit::set_text_color(message_, tone_color(view.message->tone));
    }
    keeper_.set_visible(chooser_, view.chooser.has_value());
    if (view.chooser) show_chooser(*view.chooser);
}

void DevicePage::show_chooser(const app::ChooserView& view) {
    if (view.rows != row_labels_) {
        // The rows there are keep their buttons, given the new labels; only those beyond the
        // new count go, and only those beyond the old one are made. The focus on a row, or
        // waiting for one, goes as it did with the row's button: a row may now be another board.
        const QList<QAbstractButton*> rows = rows_->buttons();
        for (qsizetype i = 0; i < rows.size(); ++i) {
            QAbstractButton* old = rows[i];
            keeper_.release(old);
            if (i < static_cast<qsizetype>(view.rows.size())) continue;
            rows_->removeButton(old);
            old->hide();
            old->deleteLater();
        }
        for (std::size_t index = 0; index < view.rows.size(); ++index) {
            const QString label = kit::qtext(view.rows[index]);
            if (static_cast<qsizetype>(index) < rows.size()) {
                kit::set_text(rows[static_cast<qsizetype>(index)], label);
                continue;
            }
            auto* radio = new QRadioButton(label, chooser_);
            radio->setObjectName(QStringLiteral("device-%1").arg(index));
            radio->installEventFilter(row_keys_);
            rows_->addButton(radio, static_cast<int>(index));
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
