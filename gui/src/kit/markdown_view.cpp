#include "markdown_view.hpp"

#include <QDesktopServices>

#include "korvane/app/shell_views.hpp"

namespace korvane::gui::kit {

namespace {

// A document that loads no resource: QTextDocument would otherwise read local files (and data
// URLs) itself when the view loads nothing.
class InertDocument : public QTextDocument {
  public:
    using QTextDocument::QTextDocument;

  protected:
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

}  // namespace

MarkdownView::MarkdownView(QWidget* parent) : QTextBrowser(parent) {
    setDocument(new InertDocument(this));
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    setUndoRedoEnabled(false);
    document()->setDocumentMargin(8);
    on_link_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    connect(this, &QTextBrowser::anchorClicked, this, &MarkdownView::on_anchor);
}

void MarkdownView::set_markdown(const QString& markdown) {
    // Relative names would resolve against a base; there is none, and nothing is loaded anyway.
    document()->setBaseUrl(QUrl());
    setMarkdown(markdown);
}

int MarkdownView::content_height() const {
    QTextDocument* doc = document();
    doc->setTextWidth(viewport()->width() > 0 ? viewport()->width() : width());
    return static_cast<int>(doc->size().height()) + 2 * frameWidth();
}

QVariant MarkdownView::loadResource(int, const QUrl&) {
    return {};
}

void MarkdownView::on_anchor(const QUrl& url) {
    const QString text = url.toString(QUrl::FullyEncoded);
    if (!app::is_https_url(text.toStdString())) return;
    if (on_link_) on_link_(url);
}

}  // namespace korvane::gui::kit
