/*
 * Shows a device's network settings as a busy line while they are read, a failure line, or a form,
 * and reports edits and clicks through `DeviceActions`. The constructor builds all three parts;
 * `show_view` picks one by the view's kind and fills it. Typed text goes out at each edit, but
 * text comes back into the inputs only when the form's revision changes, so ordinary redraws leave
 * typing alone. The fields are matched by index across `app::kNetworkFields`, `fields_` and the
 * texts in `show_view`, so these orders must agree.
 */
#include "pages/network_section.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/elements.hpp"
#include "pages/page_widgets.hpp"

namespace korvane::gui {

namespace {

QPushButton* button(const char* id, const char* label, QWidget* parent) {
    auto* b = new QPushButton(QString::fromUtf8(label), parent);
    b->setObjectName(QString::fromLatin1(id));
    return b;
}

// The caller adds children through the widget's `layout()`, which is set here.
QWidget* group(double gap, QWidget* parent) {
    auto* widget = new QWidget(parent);
    column_layout(widget, gap);
    return widget;
}

}  // namespace

// `actions` and `keeper` must not be null; the callbacks for typing and for the mode may be empty.
// The form stays without values until the first `show_view`.
NetworkSection::NetworkSection(std::shared_ptr<const DeviceActions> actions, FocusKeeper* keeper,
                               QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), keeper_(keeper) {
    QVBoxLayout* layout = column_layout(this, 0.5);
    const QColor muted = tone_color(app::Tone::Muted);

    reading_ = kit::busy_line(qtext(app::kReadingNetwork), this);
    layout->addWidget(reading_);
    read_failed_ = kit::small_text(QString(), tone_color(app::Tone::Danger), this);
    read_failed_->setObjectName(QStringLiteral("network-read-failed"));
    layout->addWidget(read_failed_);

    form_ = group(1, this);
    form_->setObjectName(QStringLiteral("network-form"));
    layout->addWidget(form_);

    // A label above its input: the label's text is also the input's accessible name.
    auto labelled_input = [&](std::size_t index, QWidget* into) {
        const app::NetworkField& entry = app::kNetworkFields[index];
        QWidget* column = group(0.25, into);
        Field& field = fields_[index];
        field.label = kit::small_text(qtext(entry.label), muted, column);
        field.edit = new QLineEdit(column);
        field.edit->setObjectName(qtext(entry.id));
        field.edit->setPlaceholderText(qtext(entry.placeholder));
        field.edit->setAccessibleName(qtext(entry.label));
        // Only the display is masked: `text()` and the edit signal still carry the real
        // characters.
        if (entry.masked) field.edit->setEchoMode(QLineEdit::Password);
        field.label->setBuddy(field.edit);
        column->layout()->addWidget(field.label);
        column->layout()->addWidget(field.edit);
        into->layout()->addWidget(column);
        // Copied for the slot, which runs long after the references captured by this helper have
        // ended.
        const app::NetworkInput input = entry.input;
        // `textEdited` fires for the user's typing and not for `setText`, so filling the inputs in
        // `show_view` is not reported back as an edit.
        connect(field.edit, &QLineEdit::textEdited, this, [this, input](const QString& text) {
            if (actions_->set_network_input) actions_->set_network_input(input, text.toStdString());
        });
    };

    QWidget* access_point = group(0.75, form_);
    code_ = kit::labelled_value(QStringLiteral("Code"), QString(), muted, access_point);
    code_->setObjectName(QStringLiteral("network-code"));
    access_point->layout()->addWidget(code_);
    // Indexes 0 and 1 are the name and the password of the device's own access point; 2 and 3,
    // used further down, belong to the network it joins.
    labelled_input(0, access_point);
    labelled_input(1, access_point);
    form_->layout()->addWidget(access_point);

    QWidget* mode = group(0.25, form_);
    mode->layout()->addWidget(kit::small_text(QStringLiteral("Wi-Fi"), muted, mode));
    modes_ = new QWidget(mode);
    modes_->setObjectName(QStringLiteral("wifi-mode"));
    modes_->setAccessibleName(QStringLiteral("Wi-Fi"));
    QVBoxLayout* modes_layout = column_layout(modes_, 0.25);
    mode_group_ = new QButtonGroup(modes_);
    mode_group_->setExclusive(true);
    // The ids follow the order of the options: 0 is the access point, 1 the station mode. The
    // click handler below and `show_view` rely on these numbers, so a new order has to change all
    // three places.
    int id = 0;
    for (std::string_view option : {app::kApModeOption, app::kStationModeOption}) {
        auto* radio = new QRadioButton(qtext(option), modes_);
        mode_group_->addButton(radio, id++);
        modes_layout->addWidget(radio);
    }
    // Fires for clicks only. Checking a radio from `show_view` does not come through here, so a
    // redraw never chooses a mode.
    connect(mode_group_, &QButtonGroup::idClicked, this, [this](int chosen) {
        if (actions_->choose_wifi_mode) {
            actions_->choose_wifi_mode(chosen == 0 ? client::WifiMode::AccessPoint
                                                   : client::WifiMode::Station);
        }
    });
    mode->layout()->addWidget(modes_);
    form_->layout()->addWidget(mode);

    // A group of its own, so that the two inputs and their notes appear and vanish together.
    station_ = group(0.75, form_);
    station_->setObjectName(QStringLiteral("network-station"));
    labelled_input(2, station_);
    labelled_input(3, station_);
    station_->layout()->addWidget(kit::small_text(qtext(app::kJoinNote), muted, station_));
    station_->layout()->addWidget(
        kit::small_text(qtext(app::kJoinWarning), tone_color(app::Tone::Warning), station_));
    form_->layout()->addWidget(station_);

    wifi_now_ = kit::labelled_value(QStringLiteral("Wi-Fi now"), QString(), muted, form_);
    wifi_now_->setObjectName(QStringLiteral("network-state"));
    form_->layout()->addWidget(wifi_now_);

    notice_ = kit::small_text(QString(), tone_color(app::Tone::Danger), form_);
    notice_->setObjectName(QStringLiteral("network-notice"));
    form_->layout()->addWidget(notice_);

    saved_row_ = new QWidget(form_);
    auto* saved_layout = new QHBoxLayout(saved_row_);
    saved_layout->setContentsMargins(0, 0, 0, 0);
    saved_layout->setSpacing(brand::rem(0.5));
    QLabel* saved_note =
        kit::small_text(qtext(app::kSavedNote), tone_color(app::Tone::Warning), saved_row_);
    // Keeps the note on one line beside the restart button.
    saved_note->setWordWrap(false);
    saved_layout->addWidget(saved_note, 0, Qt::AlignVCenter);
    restart_ = button("network-restart", "Restart Now", saved_row_);
    saved_layout->addWidget(restart_, 0, Qt::AlignVCenter);
    saved_layout->addStretch(1);
    form_->layout()->addWidget(saved_row_);

    auto* buttons = new QWidget(form_);
    auto* buttons_layout = new QHBoxLayout(buttons);
    buttons_layout->setContentsMargins(0, 0, 0, 0);
    buttons_layout->setSpacing(brand::rem(0.5));
    save_ = button("network-save", "Save", buttons);
    save_->setProperty("variant", "primary");
    reset_ = button("network-reset", "Reset to Defaults", buttons);
    buttons_layout->addWidget(save_);
    buttons_layout->addWidget(reset_);
    buttons_layout->addStretch(1);
    form_->layout()->addWidget(buttons);

    on_click(save_, actions_, &DeviceActions::save_network);
    on_click(reset_, actions_, &DeviceActions::reset_network);
    on_click(restart_, actions_, &DeviceActions::restart_now);
}

// Looks the input up in the table and returns the edit at the same index, or null when no entry
// has it.
QLineEdit* NetworkSection::input(app::NetworkInput which) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (app::kNetworkFields[i].input == which) return fields_[i].edit;
    }
    return nullptr;
}

// Draws one view. Kinds other than the form only switch the visible part and, after a failed read,
// set its line.
void NetworkSection::show_view(const app::NetworkView& view) {
    using Kind = app::NetworkView::Kind;
    keeper_->set_visible(reading_, view.kind == Kind::Reading);
    keeper_->set_visible(read_failed_, view.kind == Kind::ReadFailed);
    if (view.kind == Kind::ReadFailed) set_text(read_failed_, qtext(view.line));
    keeper_->set_visible(form_, view.kind == Kind::Form);
    // Leaves the hidden form untouched, its revision included: if the same revision comes back
    // after a reading phase, the typed text is still there.
    if (view.kind != Kind::Form) return;

    const app::NetworkFormView& form = view.form;
    set_text(code_->value(), qtext(form.code));
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        // The first two labels come from the form and replace the table's; the other two stay as
        // the table has them.
        QString label = qtext(app::kNetworkFields[i].label);
        if (i == 0) label = qtext(form.name_label);
        if (i == 1) label = qtext(form.ap_password_label);
        set_text(fields_[i].label, label);
        // The accessible name follows the visible label, so a changed label is also what a screen
        // reader announces.
        if (fields_[i].edit->accessibleName() != label) fields_[i].edit->setAccessibleName(label);
    }
    // With revision 3 on show, another view of revision 3 keeps what the user typed; revision 4
    // overwrites all the inputs, edited or not.
    if (inputs_revision_ != form.revision) {
        // New settings arrived: the inputs show them, replacing what was typed.
        const app::NetworkInputs& inputs = form.inputs;
        // In the order of the fields: the loop below puts text i into input i, so swapping two
        // entries would show a password in the wrong input.
        const std::string* texts[] = {&inputs.name, &inputs.ap_password, &inputs.ssid,
                                      &inputs.station_password};
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            fields_[i].edit->setText(qtext(*texts[i]));
        }
        inputs_revision_ = form.revision;
    }
    const int mode = form.mode == client::WifiMode::Station ? 1 : 0;
    // Both ids were added in the constructor, so the lookup finds a button. The group is
    // exclusive: checking one radio unchecks the other.
    if (QAbstractButton* selected = mode_group_->button(mode); !selected->isChecked()) {
        selected->setChecked(true);
    }
    // Follows the view's own flag, not the radio that is checked.
    keeper_->set_visible(station_, form.station_fields);
    set_text(wifi_now_->value(), qtext(form.wifi_now));
    keeper_->set_visible(notice_, form.error.has_value());
    // The old text stays in the hidden notice until the next error replaces it.
    if (form.error) set_text(notice_, qtext(*form.error));
    keeper_->set_visible(saved_row_, form.saved);

    for (const Field& field : fields_) keeper_->set_enabled(field.edit, form.enabled);
    // Disabling the container disables both radios inside it.
    keeper_->set_enabled(modes_, form.enabled);
    // The restart button follows the same flag as Save and Reset, so it can be visible but
    // disabled.
    for (QPushButton* b : {save_, reset_, restart_}) keeper_->set_enabled(b, form.enabled);
}

}  // namespace korvane::gui
