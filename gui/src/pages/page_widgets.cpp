/*
 * Helpers that turn tones into theme colours, tie buttons to optional actions and keep the notes
 * button in step with its view. Both set_tone and NotesButton::show compare with what is already
 * there and do nothing when it is unchanged, so they can be called on each redraw.
 */
#include "pages/page_widgets.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "brand.hpp"
#include "release_notes.hpp"

namespace korvane::gui {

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
    // HexArgb keeps the alpha: opaque red becomes #ffff0000.
    QString style = QStringLiteral("color: %1;").arg(tone_color(tone).name(QColor::HexArgb));
    if (medium) style += QStringLiteral(" ") + brand::face_css(brand::theme().font_family, 500);
    if (label->styleSheet() != style) label->setStyleSheet(style);
}

// The action is looked up at each click, and an empty one is skipped. The connection shares
// ownership of the actions and ends with the button.
void on_click(QAbstractButton* button, const std::shared_ptr<const DeviceActions>& actions,
              std::function<void()> DeviceActions::*action) {
    QObject::connect(button, &QAbstractButton::clicked, button, [actions, action] {
        if (const std::function<void()>& run = (*actions).*action) run();
    });
}

void NotesButton::show(const std::optional<app::NotesView>& notes) {
    if (notes == shown_) return;
    if (button_ != nullptr) {
        keeper_->release(button_);
        button_->hide();
        // Deletion waits for the event loop, as this may run inside the button's own click; hiding
        // it takes effect at once.
        button_->deleteLater();
        button_ = nullptr;
    }
    shown_ = notes;
    if (!notes) return;
    button_ = whats_new_section(kit::qtext(notes->id), kit::qtext(notes->title),
                                kit::qtext(notes->notes), row_->parentWidget());
    row_->insertWidget(0, button_, 0, Qt::AlignVCenter);
}

}  // namespace korvane::gui
