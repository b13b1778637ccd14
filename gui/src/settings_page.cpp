/*
 * Builds the settings page and keeps its controls in step with the view it is given. A user's
 * choice goes out through the matching action, and then refresh() reads the view again, so the
 * page ends up showing what was really stored rather than what was clicked. Any of the actions may
 * be empty.
 */
#include "settings_page.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/build.hpp"
#include "kit/elements.hpp"
#include "kit/group_box.hpp"
#include "kit/switch.hpp"

namespace korvane::gui {

SettingsPage::SettingsPage(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), keeper_(this) {
    setObjectName(QStringLiteral("settings-page"));
    QVBoxLayout* page = kit::page_layout(this);
    const QColor secondary = brand::secondary_text();

    QWidget* firmware = kit::column();
    firmware->layout()->addWidget(
        kit::small_text(QStringLiteral("Update channel"), palette().color(QPalette::WindowText)));
    channels_ = new QWidget(firmware);
    channels_->setObjectName(QStringLiteral("update-channel"));
    channels_->setAccessibleName(QStringLiteral("Update channel"));
    QHBoxLayout* row = kit::row_layout(channels_, 1);
    group_ = new QButtonGroup(channels_);
    group_->setExclusive(true);
    // The index serves as the button's id too: idClicked hands it back, and refresh() looks the
    // button up by it. channel_at must have a value for each index here, as the result is
    // dereferenced unchecked.
    for (int index = 0; index < 3; ++index) {
        auto channel = *app::channel_at(index);
        auto* button = new QRadioButton(kit::qtext(app::channel_label(channel)), channels_);
        group_->addButton(button, index);
        row->addWidget(button);
    }
    row->addStretch(1);
    firmware->layout()->addWidget(channels_);
    description_ = kit::small_text(QString(), secondary, firmware);
    firmware->layout()->addWidget(description_);
    page->addWidget(kit::titled_section(QStringLiteral("Firmware Updates"), firmware, this));

    QWidget* usage = kit::column();
    usage_data_ = new kit::Switch(QStringLiteral("Send usage data"), usage);
    usage_data_->setObjectName(QStringLiteral("telemetry"));
    usage->layout()->addWidget(usage_data_);
    usage->layout()->addWidget(kit::small_text(
        QStringLiteral("What the app does and where it fails, with timings, versions and the "
                       "device's UUID, to help fix problems. Nothing personal."),
        secondary, usage));
    page->addWidget(kit::titled_section(QStringLiteral("Usage Data"), usage, this));
    page->addStretch(1);

    // idClicked comes from clicks only, not from setChecked, so the selection made in refresh()
    // does not call the action again.
    connect(group_, &QButtonGroup::idClicked, this, [this](int index) {
        if (auto channel = app::channel_at(index); channel && actions_.set_channel) {
            actions_.set_channel(*channel);
        }
        refresh();
    });
    connect(usage_data_, &QAbstractButton::clicked, this, [this](bool on) {
        if (actions_.set_usage_data) actions_.set_usage_data(on);
        refresh();
    });
    // Last, because refresh() uses the controls created above.
    refresh();
}

void SettingsPage::refresh() {
    if (!actions_.view) return;
    const app::SettingsView view = actions_.view();
    QAbstractButton* selected = group_->button(view.channel_index);
    // An index without a button leaves the selection alone; otherwise the exclusive group unchecks
    // the previous one.
    if (selected != nullptr && !selected->isChecked()) selected->setChecked(true);
    // Disabling a container takes the focus from a button inside it, so the change goes through
    // the keeper, and restore() follows once all controls are up to date.
    keeper_.set_enabled(channels_, view.channel_enabled);
    kit::set_text(description_, kit::qtext(view.channel_description));
    if (usage_data_->isChecked() != view.usage_data) usage_data_->setChecked(view.usage_data);
    keeper_.restore();
}

}  // namespace korvane::gui
