#pragma once
// Markdown text. It loads nothing: no local file and no remote resource (an image shows as its
// alternative text at most), and a link is handed on only when it is an https address.

#include <QTextBrowser>

#include <functional>

namespace korvane::gui::kit {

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
