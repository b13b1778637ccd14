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

// Qt's Markdown (GitHub's dialect) without raw HTML: an attribute such as colspan costs the
// layout what its number says, whatever the length of the text.
constexpr auto kFeatures = QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                           QTextDocument::MarkdownNoHTML);

// The number of cells when `line` is a table's delimiter row ("| --- | :-: |"), else 0.
int delimiter_row_cells(QStringView line) {
    line = line.trimmed();
    while (line.startsWith(u'>')) line = line.sliced(1).trimmed();  // a table in a quote
    if (!line.contains(u'|') || !line.contains(u'-')) return 0;
    if (line.startsWith(u'|')) line = line.sliced(1);
    if (line.endsWith(u'|')) line.chop(1);
    int cells = 0;
    for (QStringView cell : line.tokenize(u'|')) {
        cell = cell.trimmed();
        if (cell.startsWith(u':')) cell = cell.sliced(1);
        if (cell.endsWith(u':')) cell.chop(1);
        if (cell.isEmpty() || cell.count(u'-') != cell.size()) return 0;
        ++cells;
    }
    return cells;
}

bool is_run_marker(QChar c) {
    switch (c.unicode()) {
        case u'*':
        case u'_':
        case u'`':
        case u'~':
        case u'[':
        case u'<':
        case u'&':
        case u'\\':
            return true;
        default:
            return false;
    }
}

qint64 table_row_cost(int cells) {
    return kMarkdownTableRowCost + qint64(cells) * kMarkdownCellCost;
}

// Where the shown part of `markdown` ends (its size when all of it is shown).
qsizetype shown_length(QStringView markdown) {
    qint64 spent = 0;
    int lines = 0;
    int table_cells = 0;  // in a table: the cells of each row
    bool ascii = true;
    bool marker = false;  // a row of markers ("**", "``") starts one run
    qsizetype line_start = 0;
    for (qsizetype at = 0; at < markdown.size(); ++at) {
        const QChar c = markdown[at];
        if (c != u'\n') {
            spent += 1;
            const bool marks = is_run_marker(c);
            if (marks && !marker) spent += kMarkdownRunCost;
            marker = marks;
            if ((c.unicode() < 0x80) != ascii) {
                ascii = !ascii;
                spent += kMarkdownRunCost;
            }
            if (spent <= kMarkdownBudget) continue;
            if (line_start > 0) return line_start;
            return c.isLowSurrogate() ? at - 1 : at;
        }
        const QStringView line = markdown.sliced(line_start, at - line_start);
        if (line.trimmed().isEmpty()) {
            table_cells = 0;
        } else if (table_cells == 0) {
            // A delimiter row opens a table: it charges the header row above it too.
            table_cells = delimiter_row_cells(line);
            if (table_cells > 0) spent += 2 * table_row_cost(table_cells);
        } else {
            spent += table_row_cost(table_cells);
        }
        spent += kMarkdownLineCost;
        if (spent > kMarkdownBudget) return line_start > 0 ? line_start : at;
        line_start = at + 1;
        if (++lines == kMaxMarkdownLines) return line_start;
    }
    return markdown.size();
}

}  // namespace

QString shown_markdown(const QString& markdown) {
    const qsizetype length = shown_length(markdown);
    if (length == markdown.size()) return markdown;
    return markdown.first(length) + QStringLiteral("\n\n\u2026\n");
}

QStringView markdown_prefix(QStringView markdown) {
    return markdown.first(std::min(markdown.size(), kMaxShownMarkdownChars + 1));
}

QString markdown_prefix_from_utf8(std::string_view markdown) {
    // A UTF-16 unit takes at most three bytes, so these bytes hold more units than can be shown;
    // a character they cut through falls in the part left out.
    const auto bytes = std::min(markdown.size(), std::size_t(3 * kMaxShownMarkdownChars + 6));
    return QString::fromUtf8(markdown.data(), qsizetype(bytes));
}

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
        doc->setMarkdown(shown_markdown(markdown), kFeatures);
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
