#pragma once
// What the pages' widgets share besides the kit: the theme's colour of a tone, the click that
// runs one of the Device page's actions, the "What's New" button of the notes a view shows, and
// the holding rule: a page holds its entity weakly (its owner decides how long it lives) and is
// drawn again whenever the entity changes.

#include <QColor>

#include <functional>
#include <memory>
#include <optional>

#include "kit/build.hpp"
#include "korvane/app/ui.hpp"
#include "korvane/app/view_parts.hpp"
#include "pages/device_actions.hpp"

class QAbstractButton;
class QHBoxLayout;
class QLabel;
class QPushButton;

namespace korvane::gui {

// The theme's colour of a tone.
QColor tone_color(app::Tone tone);

// A text at the normal size in the tone's colour, in medium weight when asked.
void set_tone(QLabel* label, app::Tone tone, bool medium = false);

// Runs one of the actions, when the page has it, on each click of the button.
void on_click(QAbstractButton* button, const std::shared_ptr<const DeviceActions>& actions,
              std::function<void()> DeviceActions::*action);

// Calls `page->refresh()` whenever the entity changes, for as long as the subscription is kept;
// nothing when the entity is already gone.
template <typename Entity, typename Page>
app::Subscription follow(const std::weak_ptr<Entity>& entity, Page* page) {
    if (auto held = entity.lock()) return held->observe([page] { page->refresh(); });
    return {};
}

// The "What's New" button of the release a view shows, at the start of a row. It is made for
// the notes it shows: made again when they change, and gone while there are none.
class NotesButton {
  public:
    NotesButton(QHBoxLayout* row, kit::FocusKeeper* keeper) : row_(row), keeper_(keeper) {}
    void show(const std::optional<app::NotesView>& notes);
    QPushButton* button() const { return button_; }

  private:
    QHBoxLayout* row_;
    kit::FocusKeeper* keeper_;
    QPushButton* button_ = nullptr;
    std::optional<app::NotesView> shown_;
};

}  // namespace korvane::gui
