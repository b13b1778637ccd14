/*
 * Builds all the widgets once in the constructor; after that show_view only updates them from the
 * view it is given. It first shows one of the busy line, the read failure or the form, and only a
 * form goes on to fill the fields, where the revision decides whether the inputs are overwritten.
 * Typing, mode choices and clicks leave through the callbacks in the shared DeviceActions.
 * Showing, hiding and enabling go through the FocusKeeper, a plain pointer that has to stay valid
 * for as long as views arrive.
 */
#include "pages/network_section_widget.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/build.hpp"
#include "kit/elements.hpp"
#include "kit/spread_row.hpp"
#include "pages/page_widgets.hpp"

namespace korvane::gui {

// Nothing is hidden here, so show_view has to run before the section looks right.
NetworkSectionWidget::NetworkSectionWidget(std::shared_ptr<const DeviceActions> actions,
                                           kit::FocusKeeper* keeper, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), keeper_(keeper) {
    QVBoxLayout* layout = kit::column_layout(this, 0.5);
    const QColor muted = tone_color(app::Tone::Muted);

    reading_ = kit::busy_line(kit::qtext(app::kReadingNetwork), this);
    layout->addWidget(reading_);
    read_failed_ = kit::small_text(QString(), tone_color(app::Tone::Danger), this);
    read_failed_->setObjectName(QStringLiteral("network-read-failed"));
    layout->addWidget(read_failed_);

    form_ = kit::column(1, this);
    form_->setObjectName(QStringLiteral("network-form"));
    layout->addWidget(form_);

    // A label above its input: the label's text is also the input's accessible name.
    auto labelled_input = [&](const app::NetworkField& entry, QWidget* into) {
        // Both the column and its place in the layout come from `into`, so the order of the calls
        // below is the order on screen.
        QWidget* column = kit::column(0.25, into);
        Field field;
        field.label = kit::small_text(kit::qtext(entry.label), muted, column);
        field.edit = new QLineEdit(column);
        field.edit->setObjectName(kit::qtext(entry.id));
        field.edit->setPlaceholderText(kit::qtext(entry.placeholder));
        field.edit->setAccessibleName(kit::qtext(entry.label));
        if (entry.masked) field.edit->setEchoMode(QLineEdit::Password);
        field.label->setBuddy(field.edit);
        column->layout()->addWidget(field.label);
        column->layout()->addWidget(field.edit);
        into->layout()->addWidget(column);
        // Copied out because the connection outlives this call, and capturing `entry` would leave
        // it holding a reference.
        const app::NetworkInput input = entry.input;
        // textEdited reports the user's typing but not setText, so filling an input from a view
        // does not come back as an edit.
        connect(field.edit, &QLineEdit::textEdited, this, [this, input](const QString& text) {
            if (actions_->set_network_input) actions_->set_network_input(input, text.toStdString());
        });
        return field;
    };

    QWidget* access_point = kit::column(0.75, form_);
    code_ = kit::labelled_value(QStringLiteral("Code"), QString(), muted, access_point);
    code_->setObjectName(QStringLiteral("network-code"));
    access_point->layout()->addWidget(code_);
    name_ = labelled_input(app::kNameField, access_point);
    ap_password_ = labelled_input(app::kApPasswordField, access_point);
    form_->layout()->addWidget(access_point);

    QWidget* mode = kit::column(0.25, form_);
    mode->layout()->addWidget(kit::small_text(QStringLiteral("Wi-Fi"), muted, mode));
    modes_ = kit::column(0.25, mode);
    modes_->setObjectName(QStringLiteral("wifi-mode"));
    modes_->setAccessibleName(QStringLiteral("Wi-Fi"));
    mode_group_ = new QButtonGroup(modes_);
    mode_group_->setExclusive(true);
    // The ids follow the order of the list: 0 is the access point, 1 the station. The click
    // handler and show_view both depend on these numbers.
    int id = 0;
    for (std::string_view option : {app::kApModeOption, app::kStationModeOption}) {
        auto* radio = new QRadioButton(kit::qtext(option), modes_);
        mode_group_->addButton(radio, id++);
        modes_->layout()->addWidget(radio);
    }
    // idClicked is not emitted by setChecked, so selecting a mode from a view does not call the
    // action again.
    connect(mode_group_, &QButtonGroup::idClicked, this, [this](int chosen) {
        if (actions_->choose_wifi_mode) {
            actions_->choose_wifi_mode(chosen == 0 ? client::WifiMode::AccessPoint
                                                   : client::WifiMode::Station);
        }
    });
    mode->layout()->addWidget(modes_);
    form_->layout()->addWidget(mode);

    station_ = kit::column(0.75, form_);
    station_->setObjectName(QStringLiteral("network-station"));
    ssid_ = labelled_input(app::kSsidField, station_);
    station_password_ = labelled_input(app::kStationPasswordField, station_);
    station_->layout()->addWidget(kit::small_text(kit::qtext(app::kJoinNote), muted, station_));
    station_->layout()->addWidget(
        kit::small_text(kit::qtext(app::kJoinWarning), tone_color(app::Tone::Warning), station_));
    form_->layout()->addWidget(station_);

    wifi_now_ = kit::labelled_value(QStringLiteral("Wi-Fi now"), QString(), muted, form_);
    wifi_now_->setObjectName(QStringLiteral("network-state"));
    form_->layout()->addWidget(wifi_now_);

    notice_ = kit::small_text(QString(), tone_color(app::Tone::Danger), form_);
    notice_->setObjectName(QStringLiteral("network-notice"));
    form_->layout()->addWidget(notice_);

    // The saved note with Restart Now right after it (under it when they do not fit).
    QLabel* saved_note =
        kit::small_text(kit::qtext(app::kSavedNote), tone_color(app::Tone::Warning));
    // On a single line the note has a fixed width to measure; a wrapping label could shrink
    // instead of letting the button move under it.
    saved_note->setWordWrap(false);
    restart_ = kit::button(QStringLiteral("network-restart"), QStringLiteral("Restart Now"));
    saved_row_ = kit::spread_row(form_, saved_note, restart_, kit::SpreadLayout::Ends::Together);
    form_->layout()->addWidget(saved_row_);

    auto* buttons = new QWidget(form_);
    QHBoxLayout* buttons_layout = kit::row_layout(buttons);
    save_ = kit::button(QStringLiteral("network-save"), QStringLiteral("Save"), buttons);
    // Set while building, since Qt does not re-evaluate style sheet selectors when a property
    // changes later.
    save_->setProperty("variant", "primary");
    reset_ =
        kit::button(QStringLiteral("network-reset"), QStringLiteral("Reset to Defaults"), buttons);
    buttons_layout->addWidget(save_);
    buttons_layout->addWidget(reset_);
    // The stretch takes the spare width, which keeps both buttons at the start of the row.
    buttons_layout->addStretch(1);
    form_->layout()->addWidget(buttons);

    on_click(save_, actions_, &DeviceActions::save_network);
    on_click(reset_, actions_, &DeviceActions::reset_network);
    on_click(restart_, actions_, &DeviceActions::restart_now);
}

QLineEdit* NetworkSectionWidget::input(app::NetworkInput which) const {
    switch (which) {
        case app::NetworkInput::Name:
            return name_.edit;
        case app::NetworkInput::AccessPointPassword:
            return ap_password_.edit;
        case app::NetworkInput::Ssid:
            return ssid_.edit;
        case app::NetworkInput::StationPassword:
            return station_password_.edit;
    }
    // Reached only by a value outside the four named inputs, so such a caller gets null.
    return nullptr;
}

// Brings one label and input up to date. The label and enabled state follow each view, the text
// only new settings: setText would also move the cursor to the end and clear the undo history.
void NetworkSectionWidget::show_input(const Field& field, const app::NetworkInputView& view,
                                      bool new_settings, bool enabled) {
    const QString label = kit::qtext(view.label);
    kit::set_text(field.label, label);
    if (field.edit->accessibleName() != label) field.edit->setAccessibleName(label);
    // New settings arrived: the input shows them, replacing what was typed.
    if (new_settings) field.edit->setText(kit::qtext(view.text));
    keeper_->set_enabled(field.edit, enabled);
}

void NetworkSectionWidget::show_view(const app::NetworkView& view) {
    using Kind = app::NetworkView::Kind;
    keeper_->set_visible(reading_, view.kind == Kind::Reading);
    keeper_->set_visible(read_failed_, view.kind == Kind::ReadFailed);
    if (view.kind == Kind::ReadFailed) kit::set_text(read_failed_, kit::qtext(view.line));
    keeper_->set_visible(form_, view.kind == Kind::Form);
    // The form keeps its contents and revision while it is hidden, so typed text survives a new
    // read that returns the same revision.
    if (view.kind != Kind::Form) return;

    const app::NetworkFormView& form = view.form;
    kit::set_text(code_->value(), kit::qtext(form.code));
    // The revision starts empty, which differs from any number, so the first form fills the
    // inputs. With revisions 3, 3 and 4 in turn, the flag is true, false and true.
    const bool new_settings = inputs_revision_ != form.revision;
    inputs_revision_ = form.revision;
    // All four inputs use the one flag worked out above, since the stored revision already matches
    // by now.
    show_input(name_, form.name, new_settings, form.enabled);
    show_input(ap_password_, form.ap_password, new_settings, form.enabled);
    show_input(ssid_, form.ssid, new_settings, form.enabled);
    show_input(station_password_, form.station_password, new_settings, form.enabled);
    const int mode = form.mode == client::WifiMode::Station ? 1 : 0;
    // The group is exclusive, so checking one radio button clears the other.
    if (QAbstractButton* selected = mode_group_->button(mode); !selected->isChecked()) {
        selected->setChecked(true);
    }
    // The station inputs were filled above even if they stay hidden, so they are current once
    // shown.
    keeper_->set_visible(station_, form.station_fields);
    kit::set_text(wifi_now_->value(), kit::qtext(form.wifi_now));
    keeper_->set_visible(notice_, form.error.has_value());
    if (form.error) kit::set_text(notice_, kit::qtext(*form.error));
    keeper_->set_visible(saved_row_, form.saved);

    // Disabling the container disables both radio buttons in it, as Qt children follow their
    // parent.
    keeper_->set_enabled(modes_, form.enabled);
    for (QPushButton* b : {save_, reset_, restart_}) keeper_->set_enabled(b, form.enabled);
}

}  // namespace korvane::gui
