#pragma once
// Markdown text. It loads nothing: no local file and no remote resource (an image shows as its
// alternative text at most), raw HTML shows as text, and a link is handed on only when it is an
// https address. A long text is shown only as far as a budget of reading and layout work goes
// (shown_markdown), then a paragraph "…": up to the manifests' 4 MiB, notes open at once.

#include <QTextBrowser>

#include <functional>
#include <string_view>

namespace korvane::gui::kit {

// What reading and laying out Markdown costs, counted in plain characters' worth: each character;
// each change of format or of script on top, as it starts a new run of text to shape; each line;
// and each row of a table with its cells. A text is shown up to kMarkdownBudget of that and
// kMaxMarkdownLines lines (a list's items cost Qt more than in proportion to their number).
inline constexpr int kMarkdownBudget = 40'000;
inline constexpr int kMarkdownRunCost = 12;
inline constexpr int kMarkdownLineCost = 8;
inline constexpr int kMarkdownTableRowCost = 100;
inline constexpr int kMarkdownCellCost = 12;
inline constexpr int kMaxMarkdownLines = 1000;
// At most this many characters of a text are shown, as each costs at least one.
inline constexpr qsizetype kMaxShownMarkdownChars = kMarkdownBudget;

// The part of `markdown` the view shows: its whole lines within the budget (the first line up to
// the budget when it alone costs more), then, when something is left out, a paragraph "…".
QString shown_markdown(const QString& markdown);

// The start of a text that holds whatever of it can be shown, and more when there is more: all a
// caller needs to convert or copy of a long text.
QStringView markdown_prefix(QStringView markdown);
QString markdown_prefix_from_utf8(std::string_view markdown);

class MarkdownView : public QTextBrowser {
    Q_OBJECT
  public:
    // Receives the https links the user clicks (by default: the system's URL handler).
    using LinkHandler = std::function<void(const QUrl&)>;

    explicit MarkdownView(QWidget* parent = nullptr);

    void set_markdown(const QString& markdown);
    void set_link_handler(LinkHandler handler) { on_link_ = std::move(handler); }
    // The height the text takes at the view's width, frame included, or `at_most` when it takes
    // more; only the text above that height is laid out.
    int content_height(int at_most) const;

    QVariant loadResource(int type, const QUrl& name) override;

  private:
    void on_anchor(const QUrl& url);
    LinkHandler on_link_;
};

}  // namespace korvane::gui::kit
