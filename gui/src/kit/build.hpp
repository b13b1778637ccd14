#pragma once
// How every page builds and redraws its widgets, one way everywhere:
//
// - texts: `qtext` turns the UTF-8 of the plain views into a QString;
// - labels: `text_label` shows its text as it is, never as rich text, so that a version, a Wi-Fi
//   name or an error text that looks like markup shows literally and makes Qt load nothing;
// - layouts: columns and rows without margins and with a gap in rem, `no_margins` for the
//   others, `button` for a push button with its element id;
// - redraws: widgets are made once, and `set_text` and a `FocusKeeper` change only what differs
//   (texts, visibility, enabled states), so that typed text and the focus survive, and Tab keeps
//   the reading order (tab_order.hpp).

#include <QPointer>
#include <QString>

#include <string_view>
#include <vector>

class QAbstractButton;
class QHBoxLayout;
class QLabel;
class QLayout;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace korvane::gui::kit {

inline QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A label showing `text` as plain text. Every label of the program is made here (or through a
// kit element made here).
QLabel* text_label(const QString& text = {}, QWidget* parent = nullptr);

// Takes the layout's margins away; returns it.
template <typename Layout>
Layout* no_margins(Layout* layout) {
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

// A column (row) layout on `widget`, with `gap` rem between its items and no margins.
QVBoxLayout* column_layout(QWidget* widget, double gap = 0.5);
QHBoxLayout* row_layout(QWidget* widget, double gap = 0.5);
// A new widget holding such a layout.
QWidget* column(double gap = 0.5, QWidget* parent = nullptr);
QWidget* row(double gap = 0.5, QWidget* parent = nullptr);

// A push button with its element id.
QPushButton* button(const QString& id, const QString& label, QWidget* parent = nullptr);

// Sets the label's (the button's) text when it differs.
void set_text(QLabel* label, const QString& text);
void set_text(QAbstractButton* button, const QString& text);

// Shows, hides, enables and disables a page's widgets without letting the focus wander: Qt
// hands the focus of a control that is hidden or disabled to the next one in the chain, and the
// scroll area then scrolls there, away from where the user works. Here such focus waits on the
// page instead, and goes back to the control once it can take it again (after the request that
// disabled it, say), unless the user has put it elsewhere meanwhile; Tab and Shift+Tab meanwhile
// go on from the control's place. Each call changes the widget only when it differs from what is
// asked. A button whose operation ends without it (Install, Disconnect, Connect, Retry) hands
// the focus waiting for it to the first of the page's stand-ins shown then (Retry, Check Again,
// Connect), so that the focus shows and Tab goes on from there. While the window is not active (a
// prompt over it has the focus), all this happens to the focus the window gives back once it is.
class ParkedFocus;
class FocusKeeper {
  public:
    explicit FocusKeeper(QWidget* page) : page_(page) {}
    void set_visible(QWidget* widget, bool visible);
    void set_enabled(QWidget* widget, bool enabled);
    // `control` takes the focus waiting for a button that `hands_on` named, once it is shown and
    // enabled while that button is hidden; the lower `rank` comes first, and of one rank the
    // first one added (a part made later can so come before the stand-ins of the page).
    void stand_in(QWidget* control, int rank = 0);
    // The focus waiting for `button` goes to a stand-in once `button` is hidden and one is shown.
    void hands_on(QWidget* button);
    // Before `widget` is deleted.
    void release(QWidget* widget);
    // After a redraw; it also puts the window's Tab order back in reading order, as the redraw
    // may have added, moved or shown controls.
    void restore();

  private:
    void park_if_inside(QWidget* widget);
    QWidget* parked() const;
    QWidget* page_;
    ParkedFocus* parked_ = nullptr;  // a child of the page, made when focus first waits there
    struct StandIn {
        QPointer<QWidget> control;
        int rank = 0;
    };
    std::vector<StandIn> stand_ins_;
    std::vector<QPointer<QWidget>> hands_on_;
};

}  // namespace korvane::gui::kit
