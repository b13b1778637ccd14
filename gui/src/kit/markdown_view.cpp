#include "markdown_view.hpp"

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QTextBlock>
#include <QTextCursor>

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
    // The text is read into a document of its own, with no view yet, in one edit: Qt's importer
    // otherwise finishes an edit per block and span, and the view lays out again after each (a
    // list again from its first item), which grows with the square of the text.
    auto* doc = new InertDocument(this);
    doc->setUndoRedoEnabled(false);
    doc->setDefaultFont(document()->defaultFont());
    doc->setDocumentMargin(document()->documentMargin());
    {
        QTextCursor edit(doc);
        edit.beginEditBlock();
        doc->setMarkdown(markdown);
        edit.endEditBlock();
    }
    // No layout before the view sets the width (a null page size lays nothing out).
    doc->setPageSize(QSizeF(0, 0));
    QTextDocument* shown = document();
    setDocument(doc);
    if (shown->parent() == this) delete shown;
}

int MarkdownView::content_height(int at_most) const {
    QTextDocument* doc = document();
    const int text_width = viewport()->width() > 0 ? viewport()->width() : width();
    // A new width lays the whole text out again; the view has set it already when it is shown.
    if (doc->textWidth() != text_width) doc->setTextWidth(text_width);
    const int frame = 2 * frameWidth();
    QAbstractTextDocumentLayout* layout = doc->documentLayout();
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        if (layout->blockBoundingRect(block).bottom() + frame >= at_most) return at_most;
    }
    return std::min(at_most, static_cast<int>(doc->size().height()) + frame);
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
