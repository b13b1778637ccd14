/*
 * Shows whether debug logging is on and passes on the user's wish to change it or to open the log
 * folder. The constructor reads one view for the fixed ids and labels, then `refresh` fills in
 * what can change. The switch holds no truth of its own: after a click it is set back to whatever
 * the view reports. The second constructor binds the actions to a weakly held entity and
 * subscribes after the first drawing.
 */
#include "logging_card.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/elements.hpp"
#include "kit/spread_row.hpp"
#include "kit/switch.hpp"
#include "pages/page_widgets.hpp"

namespace korvane::gui {

namespace {

// The entity is locked for one call at a time. Once it is gone the card draws a default-made view
// and its controls do nothing.
LoggingCard::Actions logging_actions(const std::weak_ptr<app::DriverLogging>& logging) {
    LoggingCard::Actions actions;
    actions.view = [logging] {
        auto shown = logging.lock();
        return shown ? app::logging_card_view(*shown) : app::LoggingCardView{};
    };
    actions.set_debug_logging = [logging](bool on) {
        if (auto shown = logging.lock()) shown->set_debug_logging(on);
    };
    actions.open_logs_folder = [logging] {
        if (auto shown = logging.lock()) shown->open_logs_folder();
    };
    return actions;
}

}  // namespace

LoggingCard::LoggingCard(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), keeper_(this) {
    setObjectName(QStringLiteral("driver-logging"));
    // The ids and labels are fixed: taken from the first drawing.
    const app::LoggingCardView view = actions_.view ? actions_.view() : app::LoggingCardView{};
    const QColor muted = tone_color(app::Tone::Muted);
    QVBoxLayout* layout = kit::column_layout(this, 0.5);

    switch_ = new kit::Switch(kit::qtext(view.debug_switch.label));
    switch_->setObjectName(kit::qtext(view.debug_switch.id));
    open_logs_ = kit::button(kit::qtext(view.open_logs.id), kit::qtext(view.open_logs.label));
    layout->addWidget(kit::spread_row(this, switch_, open_logs_));

    description_ = kit::small_text(QString(), muted, this);
    layout->addWidget(description_);

    // The line and its note share one column, so a single visibility covers both.
    failure_ = kit::column(0.5, this);
    failure_line_ = kit::small_text(QString(), tone_color(app::Tone::Danger), failure_);
    failure_line_->setObjectName(QStringLiteral("driver-config-failure"));
    failure_note_ = kit::small_text(QString(), muted, failure_);
    failure_->layout()->addWidget(failure_line_);
    failure_->layout()->addWidget(failure_note_);
    layout->addWidget(failure_);

    // `clicked` comes from the user, not from `setChecked`, so the correction made in `refresh`
    // does not call `set_debug_logging` again.
    connect(switch_, &QAbstractButton::clicked, this, [this](bool on) {
        if (actions_.set_debug_logging) actions_.set_debug_logging(on);
        refresh();  // also when nothing was written: the switch shows the file again
    });
    connect(open_logs_, &QPushButton::clicked, this, [this] {
        if (actions_.open_logs_folder) actions_.open_logs_folder();
    });
    refresh();
}

LoggingCard::LoggingCard(const std::weak_ptr<app::DriverLogging>& logging, QWidget* parent)
    : LoggingCard(logging_actions(logging), parent) {
    subscription_ = follow(logging, this);
}

void LoggingCard::refresh() {
    if (!actions_.view) return;
    const app::LoggingCardView view = actions_.view();
    // If the user turns the switch on but the view still says off, this puts it back to off.
    if (switch_->isChecked() != view.switch_checked) switch_->setChecked(view.switch_checked);
    keeper_.set_enabled(switch_, view.switch_enabled);
    keeper_.set_enabled(open_logs_, view.open_logs_enabled);
    kit::set_text(description_, kit::qtext(view.description));
    keeper_.set_visible(failure_, view.failure_line.has_value());
    // Without a failure both texts are emptied, so an old message cannot show up with the next
    // one.
    kit::set_text(failure_line_, view.failure_line ? kit::qtext(*view.failure_line) : QString());
    kit::set_text(failure_note_, view.failure_note ? kit::qtext(*view.failure_note) : QString());
    // Runs after the enabled states and the visibility are final, since both can take the focus
    // from a control.
    keeper_.restore();
}

}  // namespace korvane::gui
