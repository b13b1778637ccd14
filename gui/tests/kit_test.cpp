#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>

#include <fstream>

#include "brand.hpp"
#include "http_test_server.hpp"
#include "kit/elements.hpp"
#include "kit/group_box.hpp"
#include "kit/markdown_view.hpp"
#include "kit/prompt.hpp"
#include "kit/spinner.hpp"
#include "kit/switch.hpp"
#include "kit/toast.hpp"
#include "qt_test_support.hpp"

namespace korvane::gui {
namespace {

using testing::settle;
using testing::wait_until;

TEST(MarkdownView, LoadsNoLocalFileAndNoRemoteResource) {
    QTemporaryDir dir;
    const QString secret = dir.filePath(QStringLiteral("secret.txt"));
    const QString picture = dir.filePath(QStringLiteral("picture.png"));
    std::ofstream(secret.toStdString()) << "the contents of a local file";
    QImage(4, 4, QImage::Format_RGB32).save(picture);

    testing::TestPki pki;
    testing::HttpsServer server(pki.trusted_server());
    server.routes().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("x", "image/png");
    });
    server.start();

    kit::MarkdownView view;
    view.resize(400, 300);
    const QString markdown =
        QStringLiteral(
            "# Notes\n\n![local](file://%1)\n\n![rel](picture.png)\n\n"
            "![remote](%2)\n\n[a file](file://%3)\n")
            .arg(picture, QString::fromStdString(server.url("/tracker.png")), secret);
    view.set_markdown(markdown);
    view.show();
    settle();

    EXPECT_TRUE(view.toPlainText().contains(QStringLiteral("Notes")));
    EXPECT_FALSE(view.toPlainText().contains(QStringLiteral("the contents of a local file")));
    for (const QString& name : {QStringLiteral("file://") + picture, QStringLiteral("picture.png"),
                                QString::fromStdString(server.url("/tracker.png"))}) {
        EXPECT_FALSE(view.loadResource(QTextDocument::ImageResource, QUrl(name)).isValid());
        EXPECT_FALSE(view.document()->resource(QTextDocument::ImageResource, QUrl(name)).isValid());
    }
    view.setSource(QUrl::fromLocalFile(secret));  // even if asked to, nothing is read
    settle();
    EXPECT_FALSE(view.toPlainText().contains(QStringLiteral("the contents of a local file")));
    EXPECT_EQ(server.total_requests(), 0u);
}

TEST(MarkdownView, OnlyHttpsLinksAreHandedOn) {
    kit::MarkdownView view;
    std::vector<QString> handed;
    view.set_link_handler([&](const QUrl& url) { handed.push_back(url.toString()); });
    struct Case {
        const char* link;
        bool handed;
    };
    const Case cases[] = {
        {"https://korvane.example/changelog", true},
        {"http://korvane.example/changelog", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"relative/page.html", false},
        {"ms-settings:network", false},
    };
    for (const Case& c : cases) {
        handed.clear();
        Q_EMIT view.anchorClicked(QUrl(QString::fromLatin1(c.link)));
        EXPECT_EQ(handed.size(), c.handed ? 1u : 0u) << c.link;
    }
}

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
    qt.setDefaultFont(view.document()->defaultFont());
    qt.setDocumentMargin(view.document()->documentMargin());
    qt.setMarkdown(markdown);
    EXPECT_EQ(view.document()->toHtml(), qt.toHtml());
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
    EXPECT_EQ(clicks, (std::vector<bool>{true, false}));
    EXPECT_GE(toggle.sizeHint().width(),
              36 + QFontMetrics(toggle.font()).horizontalAdvance(toggle.text()));
}

TEST(ToastLayer, ANotificationShowsThenGoes) {
    QWidget host;
    host.resize(600, 400);
    auto* layer = new kit::ToastLayer(&host);
    host.show();
    QLabel* toast = layer->push(QStringLiteral("Could not save the setting: disk full"),
                                std::chrono::milliseconds(50));
    QPointer<QLabel> alive(toast);
    settle();
    EXPECT_EQ(toast->objectName(), QStringLiteral("toast"));
    EXPECT_TRUE(toast->isVisible());
    EXPECT_EQ(layer->geometry(), host.rect());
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
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons()[0]->text(), QStringLiteral("OK"));
    QPointer<QMessageBox> alive(box);
    box->buttons()[0]->click();
    EXPECT_TRUE(wait_until([&] { return alive.isNull(); }));
}

TEST(Elements, EachBuilderGivesItsWholeElementAlsoForAnEmptyText) {
    const QColor muted = brand::secondary_text();
    QWidget parent;

    auto* busy = kit::busy_line(QString(), &parent);
    EXPECT_NE(busy->findChild<kit::Spinner*>(), nullptr);
    EXPECT_EQ(busy->label()->text(), QString());

    auto* note = kit::small_text(QStringLiteral("note"), muted, &parent);
    EXPECT_TRUE(note->styleSheet().contains(muted.name(QColor::HexArgb)));
    EXPECT_TRUE(note->styleSheet().contains(QStringLiteral("font-size: 13.125px")));

    auto* content = new QLabel(QStringLiteral("inside"));
    auto* section = kit::titled_section(QStringLiteral("Firmware Update"), content, &parent);
    EXPECT_EQ(section->title_label()->text(), QStringLiteral("Firmware Update"));
    EXPECT_EQ(section->content(), content);

    auto* row = kit::labelled_value(QStringLiteral("Code"), QString(), muted, &parent);
    EXPECT_EQ(row->label()->text(), QStringLiteral("Code"));
    EXPECT_TRUE(row->value()->text().isEmpty());

    auto* status = kit::status_indicator(QString(), QColor(0x4a, 0xde, 0x80), &parent);
    EXPECT_EQ(status->color(), QColor(0x4a, 0xde, 0x80));
    status->set(QStringLiteral("Connected"), Qt::red);
    EXPECT_EQ(status->label()->text(), QStringLiteral("Connected"));
    EXPECT_EQ(status->color(), QColor(Qt::red));
}

}  // namespace
}  // namespace korvane::gui
