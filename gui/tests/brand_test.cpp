#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>

#include "brand.hpp"

namespace korvane::gui {
namespace {

QByteArray source_file(const char* relative) {
    QFile file(QStringLiteral(KORVANE_GUI_SOURCE_DIR "/") + QString::fromLatin1(relative));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << relative;
    return file.readAll();
}

TEST(Fonts, TheFourFacesAreBuiltInAndRegisteredInOrder) {
    auto fonts = brand::built_in_fonts();
    ASSERT_EQ(fonts.size(), 4u);
    const char* names[] = {"Inter-Regular.ttf", "Inter-Medium.ttf", "Inter-SemiBold.ttf",
                           "Montserrat-SemiBold.ttf"};
    const qsizetype sizes[] = {309828, 314712, 315756, 198204};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(fonts[i].name, QString::fromLatin1(names[i]));
        EXPECT_EQ(fonts[i].bytes.size(), sizes[i]) << names[i];
    }
    // The program's own data, not a copy: the same bytes each time, where they lie.
    EXPECT_EQ(brand::built_in_fonts()[0].bytes.constData(), fonts[0].bytes.constData());

    const QStringList families = QFontDatabase::families();
    EXPECT_TRUE(families.contains(QStringLiteral("Inter")));
    EXPECT_TRUE(families.contains(QStringLiteral("Montserrat")));
    for (QFont::Weight weight : {QFont::Normal, QFont::Medium, QFont::DemiBold}) {
        QFont font(QStringLiteral("Inter"));
        font.setWeight(weight);
        QFontInfo info(font);
        EXPECT_EQ(info.family(), QStringLiteral("Inter"));
        EXPECT_EQ(info.weight(), weight);
    }
}

TEST(Fonts, ABrokenFontIsTheFatalMessage) {
    auto result = brand::register_fonts({{QStringLiteral("Broken.ttf"), QByteArray("not a font")}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the bundled fonts are valid: Broken.ttf is not a font");
}

TEST(Theme, TheBuiltInSetAsWritten) {
    const QByteArray set = brand::built_in_theme_set();
    EXPECT_EQ(set, source_file("assets/theme.json"));
    EXPECT_EQ(set.size(), 1749);
    EXPECT_TRUE(set.endsWith("}\r\n"));
    EXPECT_EQ(set.count("\r\n"), set.count('\n'));  // CR LF line ends only

    const brand::Theme& t = brand::theme();
    EXPECT_EQ(t.name, QStringLiteral("Halvorn Dark"));
    EXPECT_EQ(t.font_family, QStringLiteral("Inter"));
    EXPECT_EQ(t.font_size, 15);
    EXPECT_EQ(t.radius, 8);
    EXPECT_EQ(t.radius_lg, 12);
    ASSERT_EQ(t.colors.size(), 33u);
    EXPECT_EQ(t.colors.front().first, QStringLiteral("background"));
    EXPECT_EQ(t.colors.back().first, QStringLiteral("scrollbar.thumb.hover.background"));
    EXPECT_EQ(t.color(QStringLiteral("overlay")), QColor(0x0f, 0x17, 0x2a, 0x99));
    EXPECT_EQ(t.color(QStringLiteral("scrollbar.background")), QColor(0x1d, 0x25, 0x33, 0x00));
    EXPECT_EQ(t.color(QStringLiteral("primary.background")), QColor(0xb9, 0x1c, 0x1c));
}

TEST(Theme, ReadingASet) {
    struct Case {
        const char* json;
        const char* error;  // null: reads
    };
    const Case cases[] = {
        {R"({"themes":[{"name":"A","mode":"light","colors":{"background":"#010203"}},{"name":"B"}]})",
         nullptr},
        {R"({"themes":[]})", "the bundled theme has a dark variant"},
        {R"({"themes":[{"colors":{"background":"#12345"}}]})",
         "the bundled theme is valid: the colour \"background\" is not #rrggbb[aa]"},
        {R"({"themes":[{"font.size":"15"}]})",
         "the bundled theme is valid: a theme's font size or radius is not a small whole number"},
        {R"({"name":"no themes"})", "the bundled theme is valid: no \"themes\" array"},
    };
    for (const Case& c : cases) {
        auto theme = brand::read_theme_set(QByteArray(c.json));
        if (c.error == nullptr) {
            ASSERT_TRUE(theme) << theme.error();
            // The first theme is taken whatever its mode; the others are dropped.
            EXPECT_EQ(theme->name, QStringLiteral("A"));
            EXPECT_EQ(theme->color(QStringLiteral("background")), QColor(1, 2, 3));
        } else {
            ASSERT_FALSE(theme) << c.json;
            EXPECT_EQ(theme.error(), c.error);
        }
    }
    auto broken = brand::read_theme_set(QByteArray("{\"themes\": ["));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("the bundled theme is valid: ")) << broken.error();
}

TEST(Theme, TheApplicationShowsItWhateverTheSystemSays) {
    const QFont font = QApplication::font();
    EXPECT_EQ(font.family(), QStringLiteral("Inter"));
    EXPECT_EQ(font.pixelSize(), 15);
    const QPalette palette = QApplication::palette();
    EXPECT_EQ(palette.color(QPalette::Window), QColor(0x1d, 0x25, 0x33));
    EXPECT_EQ(palette.color(QPalette::WindowText), QColor(0xff, 0xff, 0xff));
    EXPECT_FALSE(qApp->styleSheet().isEmpty());
    EXPECT_EQ(brand::rem(1.25), 19);
    EXPECT_EQ(brand::rem(0.5), 8);
}

TEST(Images, TheLogoMarkAndTheWordmark) {
    struct Case {
        QByteArray png;
        QSize size;
    };
    const Case cases[] = {{brand::logo_png(), {150, 102}}, {brand::wordmark_png(), {699, 102}}};
    for (const Case& c : cases) {
        ASSERT_TRUE(c.png.startsWith("\x89PNG\r\n\x1a\n"));
        QImage image = QImage::fromData(c.png, "PNG");
        ASSERT_EQ(image.size(), c.size);
        EXPECT_TRUE(image.hasAlphaChannel());
        // White with a red accent on a transparent ground.
        bool white = false, red = false, clear = false;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor p = image.pixelColor(x, y);
                clear |= p.alpha() == 0;
                white |= p.alpha() == 255 && p.red() == 255 && p.green() == 255 && p.blue() == 255;
                red |= p.alpha() == 255 && p.red() > 200 && p.green() < 60;
            }
        }
        EXPECT_TRUE(white && red && clear);
    }
}

TEST(Assets, OurIconsFirstThenTheKits) {
    for (const char* path : {"icons/usb.svg", "icons/cable.svg"}) {
        SCOPED_TRACE(path);
        auto bytes = brand::load_asset(QString::fromLatin1(path));
        ASSERT_TRUE(bytes);
        const QByteArray file = source_file((std::string("assets/") + path).c_str());
        EXPECT_EQ(*bytes, file);
        EXPECT_TRUE(file.endsWith("</svg>\n"));
        EXPECT_FALSE(file.contains('\r'));
        for (const char* attribute :
             {"width=\"24\"", "height=\"24\"", "viewBox=\"0 0 24 24\"", "fill=\"none\"",
              "stroke=\"currentColor\"", "stroke-width=\"2\"", "stroke-linecap=\"round\"",
              "stroke-linejoin=\"round\""}) {
            EXPECT_TRUE(file.contains(attribute)) << attribute;
        }
    }
    // Paths are compared byte for byte: another letter case is not ours.
    EXPECT_FALSE(brand::load_asset(QStringLiteral("icons/USB.svg")));
    EXPECT_TRUE(brand::load_asset(QStringLiteral("icons/settings.svg")));
    EXPECT_FALSE(brand::load_asset(QStringLiteral("icons/missing.svg")));

    EXPECT_EQ(brand::list_assets(QStringLiteral("icons/")),
              (QStringList{"icons/usb.svg", "icons/cable.svg", "icons/settings.svg",
                           "icons/info.svg", "icons/loader.svg"}));
    EXPECT_EQ(brand::list_assets(QStringLiteral("icons/c")), (QStringList{"icons/cable.svg"}));
    EXPECT_EQ(brand::list_assets(QString()).size(), 5);
    EXPECT_TRUE(brand::list_assets(QStringLiteral("fonts/")).isEmpty());

    EXPECT_FALSE(brand::icon(QStringLiteral("icons/usb.svg"), Qt::white).isNull());
    EXPECT_TRUE(brand::icon(QStringLiteral("icons/none.svg"), Qt::white).isNull());
}

}  // namespace
}  // namespace korvane::gui
