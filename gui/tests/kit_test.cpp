/*
 * Checks the kit's widgets one at a time, each test building its own, with no fixture or state in
 * common. The markdown tests follow a text from the cut made by `shown_markdown` to the view that
 * renders it, and on to the pictures and links the view meets there. The label tests set up a
 * plain `QLabel` and the kit's label alike and compare what they measure, polishing both first
 * because a style sheet's font counts only from then on. Toasts and prompts go away by themselves,
 * so their tests watch them through a `QPointer` and wait for it to turn null.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTextDocument>

#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <memory>

#include "brand.hpp"
#include "http_test_server.hpp"
#include "kit/build.hpp"
#include "kit/elements.hpp"
#include "kit/group_box.hpp"
#include "kit/markdown_view.hpp"
#include "kit/prompt.hpp"
#include "kit/spinner.hpp"
#include "kit/style.hpp"
#include "kit/switch.hpp"
#include "kit/text_label.hpp"
#include "kit/toast.hpp"
#include "qt_test_support.hpp"

namespace korvane::gui {
namespace {

using testing::settle;
using testing::wait_until;

// The local files exist and the server answers, so a load that was attempted could succeed: what
// keeps the contents out is the view's refusal and not a missing target.
TEST(MarkdownView, LoadsNoLocalFileAndNoRemoteResource) {
    QTemporaryDir dir;
    const QString secret = dir.filePath(QStringLiteral("secret.txt"));
    const QString picture = dir.filePath(QStringLiteral("picture.png"));
    std::ofstream(secret.toStdString()) << "the contents of a local file";
    QImage(4, 4, QImage::Format_RGB32).save(picture);

    testing::TestPki pki;
    testing::HttpsServer server(pki.trusted_server());
    // Every path gets an answer, so no request fails for want of a route. The body is not a real
    // picture, so a fetch would show in the server's request count and not in what is drawn.
    server.routes().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("x", "image/png");
    });
    server.start();

    kit::MarkdownView view;
    view.resize(400, 300);
    // One `arg` call with all three values fills the places in a single pass, so a percent sign
    // inside a path or the URL is not taken for another place marker.
    const QString markdown =
        QStringLiteral(
            "# Notes\n\n![local](file://%1)\n\n![rel](picture.png)\n\n"
            "![remote](%2)\n\n[a file](file://%3)\n")
            .arg(picture, QString::fromStdString(server.url("/tracker.png")), secret);
    view.set_markdown(markdown);
    // A text document asks for its pictures as it is laid out and drawn, so the view has to be on
    // screen and settled before the checks mean anything.
    view.show();
    settle();

    // Shows that the notes did get rendered; without it an empty view would pass the checks for
    // absent text that follow.
    EXPECT_TRUE(view.toPlainText().contains(QStringLiteral("Notes")));
    EXPECT_FALSE(view.toPlainText().contains(QStringLiteral("the contents of a local file")));
    for (const QString& name : {QStringLiteral("file://") + picture, QStringLiteral("picture.png"),
                                QString::fromStdString(server.url("/tracker.png"))}) {
        // Asks the view's own loading hook directly, then the document, which looks among the
        // resources it holds before it turns to the view. Neither way may give a valid value, or a
        // picture could come in by the other.
        EXPECT_FALSE(view.loadResource(QTextDocument::ImageResource, QUrl(name)).isValid());
        EXPECT_FALSE(view.document()->resource(QTextDocument::ImageResource, QUrl(name)).isValid());
    }
    view.setSource(QUrl::fromLocalFile(secret));  // even if asked to, nothing is read
    settle();
    EXPECT_FALSE(view.toPlainText().contains(QStringLiteral("the contents of a local file")));
    // Counted last, so it covers the rendering, the direct requests for resources and the change
    // of source alike.
    EXPECT_EQ(server.total_requests(), 0u);
}

// The signal is emitted by hand, so the test needs no layout and no mouse position over a link; it
// covers what happens between a click on an anchor and the handler.
TEST(MarkdownView, OnlyHttpsLinksAreHandedOn) {
    kit::MarkdownView view;
    std::vector<QString> handed;
    view.set_link_handler([&](const QUrl& url) { handed.push_back(url.toString()); });
    struct Case {
        const char* link;
        bool handed;
    };
    // The scheme alone decides: plain http is refused for the same address that passes as https,
    // and a relative link, which has no scheme at all, is refused too.
    const Case cases[] = {
        {"https://korvane.example/changelog", true},
        {"http://korvane.example/changelog", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"relative/page.html", false},
        {"ms-settings:network", false},
    };
    for (const Case& c : cases) {
        // Emptied for each link, so the count below is 1 or 0 for this link alone and not a
        // running total.
        handed.clear();
        Q_EMIT view.anchorClicked(QUrl(QString::fromLatin1(c.link)));
        EXPECT_EQ(handed.size(), c.handed ? 1u : 0u) << c.link;
    }
}

// The sample is far shorter than the texts that get cut and holds no raw HTML, the two things the
// view treats in its own way. What remains must give the same document as Qt's reader, compared as
// HTML so that formats count as well as words.
TEST(MarkdownView, OrdinaryNotesReadAsQtReadsThem) {
    const QString markdown = QStringLiteral(
        "# Firmware 2.0.0\n\nSteadier *Wi-Fi*, **faster** CAN, `flash --all`, ~~slow~~ and "
        "[changes](https://korvane.example/changes) or <https://korvane.example/>.  \nA hard "
        "break, &amp; an escaped \\*, and Grüße 中文.\n\n- one\n- two\n  - nested\n* star\n+ plus\n"
        "\n1. first\n2. second\n\n- [ ] to do\n- [x] done\n\n| Board | Change |\n|:---|---:|\n"
        "| A | faster |\n| B | fixed |\n\n> Update the driver too.\n> > And again.\n\n```\ncode "
        "block\n```\n\n---\n\n![the board](board.png)\n\n## Fixes\n\nThe end.\n");
    kit::MarkdownView view;
    view.set_markdown(markdown);
    QTextDocument qt;
    // Font and margin are taken over before the text is read, so both documents start from the
    // same settings and a difference in the HTML points to how the markdown was read.
    qt.setDefaultFont(view.document()->defaultFont());
    qt.setDocumentMargin(view.document()->documentMargin());
    qt.setMarkdown(markdown);
    EXPECT_EQ(view.document()->toHtml(), qt.toHtml());
}

// The plain text must equal the source, tags included. Had the first sample been read as HTML,
// only the word "bold" would be left; the last would have become a table with a cell spanning
// 100,000 columns.
TEST(MarkdownView, RawHtmlShowsAsText) {
    for (const char* html : {"<b>bold</b>", "<img src=\"board.png\">",
                             "<table><tr><td colspan=\"100000\">cell</td></tr></table>"}) {
        kit::MarkdownView view;
        view.set_markdown(QString::fromLatin1(html));
        EXPECT_EQ(view.document()->toPlainText(), QString::fromLatin1(html));
    }
}

// Each paragraph takes 26 characters plus its number's digits, so reaching 65,536 characters takes
// 2,222 paragraphs, numbered 0 to 2221. The start must show, the end must not, and an ellipsis
// must close what is shown.
TEST(MarkdownView, ALongTextIsShownUpToItsBudgetThenAnEllipsis) {
    QString markdown;
    int paragraphs = 0;
    while (markdown.size() < 64 * 1024) {
        markdown += QStringLiteral("Paragraph %1 of the notes.\n\n").arg(paragraphs++);
    }
    kit::MarkdownView view;
    view.set_markdown(markdown);
    const QString shown = view.document()->toPlainText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Paragraph 0 of the notes.")));
    EXPECT_TRUE(shown.endsWith(QStringLiteral("\u2026")));
    EXPECT_LT(shown.size(), kit::kMaxShownMarkdownChars);
    // `paragraphs` counts the paragraphs written, so the last one bears the number one below it:
    // 2221 here.
    EXPECT_FALSE(shown.contains(QStringLiteral("Paragraph %1 ").arg(paragraphs - 1)));
}

// Repeats `unit` until the text has `size` characters or more.
QString repeated(const QString& unit, qsizetype size) {
    // Whole units are added, so the result can run past `size` by up to one unit less a character:
    // 4 * 1001 with a unit of 4 gives exactly 1,001 lines. `unit` must not be empty, as the text
    // would then never reach a size above zero.
    QString text;
    while (text.size() < size) text += unit;
    return text;
}

TEST(MarkdownView, WhatIsShownOfALongText) {
    // The blank line before the ellipsis makes it a paragraph of its own, so it does not join the
    // line or list item that was cut. The exact comparisons below rely on these four characters.
    const QString ellipsis = QStringLiteral("\n\n\u2026\n");
    QString changelog = QStringLiteral("## Changes\n\n");
    // Numbers from 10000 to 10120 have five digits each, so the items differ while their lines
    // stay equally long.
    for (int i = 0; i < 121; ++i) {
        changelog +=
            QStringLiteral("- The device keeps its Wi-Fi settings across a firmware update (%1)\n")
                .arg(10000 + i);
    }
    struct Case {
        const char* what;
        QString markdown;
        qsizetype shown;  // characters shown of it; -1: all, with no ellipsis
    };
    // The second case meets the limit on lines: of 4,004 characters the first 4,000 show, which is
    // 1,000 lines. The third has no line break to stop at, so it is cut inside its only line, at
    // the character budget.
    const Case cases[] = {
        {"a 10 KiB changelog", changelog, -1},
        {"1,001 short lines", repeated(QStringLiteral("- a\n"), 4 * 1001), 4 * 1000},
        {"one line over the budget", repeated(QStringLiteral("a"), 100'000), kit::kMarkdownBudget},
    };
    for (const Case& c : cases) {
        const QString shown = kit::shown_markdown(c.markdown);
        if (c.shown < 0) {
            EXPECT_EQ(shown, c.markdown) << c.what;
        } else {
            // `first` needs a count no greater than the length of the text, so a case that expects
            // a cut must supply more characters than it expects to see.
            EXPECT_EQ(shown, c.markdown.first(c.shown) + ellipsis) << c.what;
        }
    }

    // A line cut inside keeps whole characters.
    const QString emoji = kit::shown_markdown(repeated(QStringLiteral("\U0001F600"), 100'000));
    // The next check takes the ellipsis off by its length alone, so it must be known to be there
    // first.
    ASSERT_TRUE(emoji.endsWith(ellipsis));
    // This emoji takes two UTF-16 units, a high surrogate and then a low one. A cut between them
    // would leave the high one last, a character broken in half.
    EXPECT_TRUE(emoji.chopped(ellipsis.size()).back().isLowSurrogate());

    // Rows of a table cost their cells: 500 short lines are shown whole, but as rows of a table
    // of 128 columns only a few of them.
    const QString rows = repeated(QStringLiteral("| b |\n"), 6 * 500);
    // A header and a delimiter row of 128 columns. Each one-cell row after them is filled up to
    // 128 cells, so 500 short lines would become 64,000 cells.
    const QString table = QStringLiteral("|") + repeated(QStringLiteral(" a |"), 4 * 128) +
                          QStringLiteral("\n|") + repeated(QStringLiteral("---|"), 4 * 128) +
                          QStringLiteral("\n");
    // Without a header and delimiter row above them the same lines are ordinary text, so their
    // number alone does not cause a cut.
    EXPECT_EQ(kit::shown_markdown(rows), rows);
    const QString shown_table = kit::shown_markdown(table + rows);
    EXPECT_TRUE(shown_table.startsWith(table));
    EXPECT_LT(shown_table.count(QStringLiteral("| b |")), 30);

    // The same number of characters shows less of itself the more often its format changes.
    const QString plain = repeated(QStringLiteral("fixed steadier link "), 100'000);
    // The same three words as in `plain`, each now in a format of its own. Both texts are a single
    // line of at least 100,000 characters, so both are cut and the comparison is between two cut
    // texts.
    const QString emphasised = repeated(QStringLiteral("*fixed* **steadier** `link` "), 100'000);
    EXPECT_LT(kit::shown_markdown(emphasised).size(), kit::shown_markdown(plain).size() / 3);
}

// A prefix may leave out only what would not be shown anyway, and must keep enough for the cut and
// its ellipsis to come out the same. The first four units take one, two, three and four bytes in
// UTF-8, so a cut made by bytes can fall inside a character.
TEST(MarkdownView, ThePrefixOfALongTextShowsWhatAllOfItShows) {
    for (const char* unit : {"a", "\u00e9", "\u4e2d", "\U0001F600", "- a line\n"}) {
        // At 12 bytes or a little more nothing is cut, so no ellipsis may appear; at about a
        // mebibyte every unit gives a text well over what is shown.
        for (std::size_t size : {std::size_t(12), std::size_t(1) << 20}) {
            std::string text;
            while (text.size() < size) text += unit;
            const QString whole = QString::fromStdString(text);
            EXPECT_EQ(kit::shown_markdown(kit::markdown_prefix_from_utf8(text)),
                      kit::shown_markdown(whole))
                << unit << " " << size;
            EXPECT_EQ(kit::shown_markdown(kit::markdown_prefix(whole).toString()),
                      kit::shown_markdown(whole))
                << unit << " " << size;
        }
    }
}

// A small text keeps its measured heights; a new text or a new style measures it again.
TEST(SmallText, ItsHeightAtAWidthFollowsItsTextAndStyle) {
    QLabel* label = kit::small_text(QStringLiteral("One line"), QColor(Qt::white));
    std::unique_ptr<QLabel> owned(label);
    label->ensurePolished();
    const int one_line = label->heightForWidth(200);
    // Asked again with nothing changed, the label must repeat its answer, now from the height it
    // kept.
    EXPECT_EQ(label->heightForWidth(200), one_line);

    label->setText(
        QStringLiteral("A text long enough to wrap onto several lines at this width, "
                       "and onto more lines still at a narrower one"));
    const int wrapped = label->heightForWidth(200);
    EXPECT_GT(wrapped, one_line);
    // A second width is measured between two questions about the first, so a height kept for 100
    // must neither replace nor stand in for the one at 200.
    EXPECT_GT(label->heightForWidth(100), wrapped);
    EXPECT_EQ(label->heightForWidth(200), wrapped);

    label->setStyleSheet(QStringLiteral("font-size: 32px;"));
    // Applies the new sheet's font at once; the label is never shown here, so nothing else would
    // do it before the height is asked for.
    label->ensurePolished();
    EXPECT_GT(label->heightForWidth(200), wrapped);

    label->setText(QStringLiteral("One line"));
    // The height can return to that of the first line only if this call replaces the 32px sheet
    // and brings back the small font size along with the colour.
    kit::set_text_color(label, QColor(Qt::white));
    label->ensurePolished();
    EXPECT_EQ(label->heightForWidth(200), one_line);
}

// The program's label measures as QLabel does, to the pixel, whatever it measured before: its
// size hints and its height at each width, wrapped or not, in every alignment, with margins, an
// indent, a frame and size bounds, for texts of one line, several, none and a long one.
TEST(TextLabel, MeasuresAsQLabelDoes) {
    struct Case {
        const char* name;
        std::function<void(QLabel&)> set_up;
    };
    const std::vector<Case> cases = {
        {"plain", [](QLabel&) {}},
        {"wrapped", [](QLabel& l) { l.setWordWrap(true); }},
        {"right, bottom", [](QLabel& l) {
             l.setWordWrap(true);
             l.setAlignment(Qt::AlignRight | Qt::AlignBottom);
         }},
        {"centred", [](QLabel& l) { l.setAlignment(Qt::AlignCenter); }},
        {"centred, wrapped", [](QLabel& l) {
             l.setWordWrap(true);
             l.setAlignment(Qt::AlignCenter);
         }},
        {"margin, indent, contents margins", [](QLabel& l) {
             l.setWordWrap(true);
             l.setMargin(3);
             l.setIndent(5);
             // Left and right add up to 9 and top and bottom to 5, so taking one direction's
             // margins for the other's changes the result.
             l.setContentsMargins(2, 1, 7, 4);
         }},
        {"framed", [](QLabel& l) {
             l.setWordWrap(true);
             l.setFrameStyle(QFrame::Box | QFrame::Plain);
             // A plain box frame is as thick as its line, so the text loses 4 pixels in width and
             // the label gains 4 in height.
             l.setLineWidth(2);
         }},
        {"bounded", [](QLabel& l) {
             l.setWordWrap(true);
             l.setMinimumWidth(90);
             l.setMaximumWidth(260);
         }},
        {"styled", [](QLabel& l) {
             l.setWordWrap(true);
             // The font size is not a whole number and the padding differs between the directions
             // (3 above and below, 5 at the sides), so rounding or a swap would show as a
             // difference of pixels.
             l.setStyleSheet(QStringLiteral("font-size: 13.5px; padding: 3px 5px;"));
         }},
    };
    // Besides ordinary sentences there are an empty text, spaces at the end, both kinds of line
    // ending, text that runs from right to left or mixes directions, and a word too long for the
    // narrow widths, which cannot wrap at a space.
    const std::vector<QString> texts = {
        QString(),
        QStringLiteral("Device"),
        QStringLiteral("Connect a device to check for updates."),
        QStringLiteral("Trailing spaces   "),
        QStringLiteral("Two lines\nof text\r\nand a third"),
        QStringLiteral("Z\u00fcrich caf\u00e9 \u2013 \u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd"),
        QStringLiteral("\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd, a text that starts from the right"),
        QStringLiteral("It takes 2 updates: 1.5.0, then 1.6.0. The device restarts after each, and "
                       "the next one starts by itself. Averyveryveryverylongwordthatnolinecanhold."),
    };
    // From no room at all to the largest width a widget may have. The bounds of 90 and 260 used
    // above fall between 80 and 121 and between 200 and 333, so widths on both sides of each are
    // asked for.
    const std::vector<int> widths = {0, 1, 37, 80, 121, 200, 333, 600, 2000, QWIDGETSIZE_MAX};
    for (const Case& c : cases) {
        for (const QString& text : texts) {
            QLabel theirs;
            std::unique_ptr<QLabel> ours(kit::text_label());
            for (QLabel* label : {&theirs, ours.get()}) {
                // Set on both labels, as a `QLabel` left to its default guesses from the text
                // itself whether it is rich.
                label->setTextFormat(Qt::PlainText);
                c.set_up(*label);
                label->setText(text);
                // Neither label is shown, so this is what makes the font and padding of a style
                // sheet take effect before the measuring.
                label->ensurePolished();
            }
            // Twice: the second answers come from what the first measured.
            for (int round = 0; round < 2; ++round) {
                const std::string where = std::string(c.name) + " / " + text.toStdString() +
                                          " / round " + std::to_string(round);
                EXPECT_EQ(ours->sizeHint(), theirs.sizeHint()) << where;
                EXPECT_EQ(ours->minimumSizeHint(), theirs.minimumSizeHint()) << where;
                for (int width : widths) {
                    EXPECT_EQ(ours->heightForWidth(width), theirs.heightForWidth(width))
                        << where << " / width " << width;
                }
                // Widest first: a one-line answer at a width must not stand for a narrower one.
                for (auto w = widths.rbegin(); w != widths.rend(); ++w) {
                    EXPECT_EQ(ours->heightForWidth(*w), theirs.heightForWidth(*w))
                        << where << " / width " << *w << " (narrowing)";
                }
            }
        }
    }
}

// A label the program measures another way (selectable or rich text, a tab) measures as QLabel.
TEST(TextLabel, WhatItCannotMeasureItLeavesToQLabel) {
    const std::vector<std::function<void(QLabel&)>> set_ups = {
        [](QLabel& l) { l.setTextInteractionFlags(Qt::TextSelectableByMouse); },
        [](QLabel& l) { l.setTextFormat(Qt::RichText); },
        [](QLabel& l) { l.setText(QStringLiteral("a\tb\tc, with tabs")); },
    };
    for (const auto& set_up : set_ups) {
        QLabel theirs;
        std::unique_ptr<QLabel> ours(kit::text_label());
        for (QLabel* label : {&theirs, ours.get()}) {
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            label->setText(QStringLiteral("<b>Some</b> text that wraps at a narrow width"));
            // Runs after the common settings, unlike in the test above, because it has to override
            // them: the rich format replaces the plain one, and the text with tabs replaces the
            // first text.
            set_up(*label);
            label->ensurePolished();
        }
        EXPECT_EQ(ours->sizeHint(), theirs.sizeHint());
        EXPECT_EQ(ours->minimumSizeHint(), theirs.minimumSizeHint());
        EXPECT_EQ(ours->heightForWidth(60), theirs.heightForWidth(60));
    }
}

// The icons of its own that the program's style reads only when first drawn draw as Fusion's.
TEST(ProgramStyle, ItsDeferredIconsDrawAsFusions) {
    const std::unique_ptr<QStyle> ours(kit::program_style());
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    for (const auto which :
         {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton}) {
        SCOPED_TRACE(which);
        const QIcon icon = ours->standardIcon(which);
        const QIcon direct = fusion->standardIcon(which);
        // If Fusion gave no icon, two empty icons would compare equal and the test would prove
        // nothing.
        ASSERT_FALSE(direct.isNull());
        EXPECT_FALSE(icon.isNull());
        // Asked before any pixmap is drawn, so an icon that is still unread must already report
        // that it exists and which sizes it has.
        EXPECT_EQ(icon.availableSizes(), direct.availableSizes());
        for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
            // Disabled is compared as well as normal, since an icon may draw it from another
            // picture or derive it from the normal one.
            const QImage drawn = icon.pixmap(QSize(16, 16), mode).toImage();
            EXPECT_FALSE(drawn.isNull());
            EXPECT_EQ(drawn, direct.pixmap(QSize(16, 16), mode).toImage());
        }
    }
}

TEST(Switch, ACheckableButtonNamedByItsLabel) {
    kit::Switch toggle(QStringLiteral("Send usage data"));
    EXPECT_TRUE(toggle.isCheckable());
    EXPECT_EQ(toggle.text(), QStringLiteral("Send usage data"));
    EXPECT_EQ(toggle.accessibleName(), QStringLiteral("Send usage data"));
    std::vector<bool> clicks;
    QObject::connect(&toggle, &QAbstractButton::clicked, [&](bool on) { clicks.push_back(on); });
    toggle.click();
    toggle.click();
    // `clicked` carries the state after the click, so two clicks from off give true, then false.
    // The expected vector stands in parentheses because the macro would otherwise split its
    // arguments at the comma inside the braces.
    EXPECT_EQ(clicks, (std::vector<bool>{true, false}));
    // The hint must leave room for the whole label in the switch's own font and at least 36 pixels
    // more, or the text would be cut short in a layout.
    EXPECT_GE(toggle.sizeHint().width(),
              36 + QFontMetrics(toggle.font()).horizontalAdvance(toggle.text()));
}

TEST(ToastLayer, ANotificationShowsThenGoes) {
    QWidget host;
    host.resize(600, 400);
    auto* layer = new kit::ToastLayer(&host);
    host.show();
    // Long enough to be looked at on a busy machine; the wait for it to go is a hang guard.
    QLabel* toast = layer->push(QStringLiteral("Could not save the setting: disk full"),
                                std::chrono::milliseconds(1500));
    // The toast is deleted when its time is up, after which the plain pointer must not be used;
    // this one turns null at that moment.
    QPointer<QLabel> alive(toast);
    settle();
    // Stops the test here if the toast has gone already, as the checks below go through the plain
    // pointer.
    ASSERT_FALSE(alive.isNull());
    EXPECT_EQ(toast->objectName(), QStringLiteral("toast"));
    EXPECT_TRUE(toast->isVisible());
    EXPECT_EQ(layer->geometry(), host.rect());
    // The corner is mapped into the host, whose points run to (599, 399), so a toast that sticks
    // out to the right or below fails.
    EXPECT_TRUE(host.rect().contains(toast->mapTo(&host, toast->rect().bottomRight())));
    EXPECT_TRUE(wait_until([&] { return alive.isNull(); }));
}

TEST(Prompt, AWarningThatIsNotAwaited) {
    QWidget window;
    window.show();
    QMessageBox* box = kit::open_prompt(
        &window, QStringLiteral("An update is in progress"),
        QStringLiteral("Wait for it to finish before closing Korvane."), {QStringLiteral("OK")});
    settle();  // open() returned at once, and the box shows
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->text(), QStringLiteral("An update is in progress"));
    EXPECT_EQ(box->informativeText(),
              QStringLiteral("Wait for it to finish before closing Korvane."));
    // The buttons are indexed from here on, so any other number has to end the test.
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons()[0]->text(), QStringLiteral("OK"));
    // Taken before the click, since answering the prompt leads to its deletion and `box` may not
    // be used after that.
    QPointer<QMessageBox> alive(box);
    box->buttons()[0]->click();
    EXPECT_TRUE(wait_until([&] { return alive.isNull(); }));
}

TEST(Elements, EachBuilderGivesItsWholeElementAlsoForAnEmptyText) {
    const QColor muted = brand::secondary_text();
    // Declared first and passed to each builder as the parent, so it owns what they return and the
    // plain pointers stay valid to the end of the test.
    QWidget parent;

    auto* busy = kit::busy_line(QString(), &parent);
    EXPECT_NE(busy->findChild<kit::Spinner*>(), nullptr);
    // An empty text must still leave a label in place, so a caller can fetch it and give it a text
    // later.
    EXPECT_EQ(busy->label()->text(), QString());

    auto* note = kit::small_text(QStringLiteral("note"), muted, &parent);
    // The colour is looked for with its alpha written out, so a translucent one must reach the
    // style sheet without losing its transparency.
    EXPECT_TRUE(note->styleSheet().contains(muted.name(QColor::HexArgb)));
    EXPECT_TRUE(note->styleSheet().contains(QStringLiteral("font-size: 13.125px")));

    auto* content = new QLabel(QStringLiteral("inside"));
    auto* section = kit::titled_section(QStringLiteral("Firmware Update"), content, &parent);
    EXPECT_EQ(section->title_label()->text(), QStringLiteral("Firmware Update"));
    // The section must hold the very widget it was given, so callers can keep using their own
    // pointer to it.
    EXPECT_EQ(section->content(), content);

    auto* row = kit::labelled_value(QStringLiteral("Code"), QString(), muted, &parent);
    EXPECT_EQ(row->label()->text(), QStringLiteral("Code"));
    EXPECT_TRUE(row->value()->text().isEmpty());

    auto* status = kit::status_indicator(QString(), QColor(0x4a, 0xde, 0x80), &parent);
    EXPECT_EQ(status->color(), QColor(0x4a, 0xde, 0x80));
    // Text and colour change together on the element already built; it began with an empty text,
    // so its label must have been there from the start.
    status->set(QStringLiteral("Connected"), Qt::red);
    EXPECT_EQ(status->label()->text(), QStringLiteral("Connected"));
    EXPECT_EQ(status->color(), QColor(Qt::red));
}

}  // namespace
}  // namespace korvane::gui
