/*
 * Pins the resources built into the program (fonts, theme, logo images, icons) to exact values,
 * and compares the theme and two icons byte for byte with their files in the source tree. Results
 * go through the brand functions, then through Qt's own font matching, image decoding and
 * painting, so both the data and its use are checked. The font and application tests read
 * process-wide Qt state that no test here sets up: the QApplication, the registered fonts and the
 * applied theme must be in place before they run. Changing a bundled resource means changing the
 * numbers here with it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#ifdef KORVANE_TEST_WITH_SVG
#include <QSvgRenderer>
#endif

#include <cstdlib>

#include "brand.hpp"

namespace korvane::gui {
namespace {

// A file that can't be opened records a failure and gives an empty array, so the caller's
// comparison still runs. It has to be EXPECT: ASSERT returns without a value, which a function
// returning QByteArray does not allow.
QByteArray source_file(const char* relative) {
    QFile file(QStringLiteral(KORVANE_GUI_SOURCE_DIR "/") + QString::fromLatin1(relative));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << relative;
    return file.readAll();
}

TEST(Fonts, TheFourFacesAreBuiltInAndRegisteredInOrder) {
    auto fonts = brand::built_in_fonts();
    // Fatal, since the loop below indexes four entries.
    ASSERT_EQ(fonts.size(), 4u);
    const char* names[] = {"Inter-Regular.ttf", "Inter-Medium.ttf", "Inter-SemiBold.ttf",
                           "Montserrat-SemiBold.ttf"};
    // File sizes in bytes, in the order of names; a replaced font file needs its new size here.
    const qsizetype sizes[] = {309828, 314712, 315756, 198204};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(fonts[i].name, QString::fromLatin1(names[i]));
        EXPECT_EQ(fonts[i].bytes.size(), sizes[i]) << names[i];
    }
    // The program's own data, not a copy: the same bytes each time, where they lie.
    EXPECT_EQ(brand::built_in_fonts()[0].bytes.constData(), fonts[0].bytes.constData());

    // Four files but two families: the three Inter faces are told apart by weight, as the next
    // loop checks.
    const QStringList families = QFontDatabase::families();
    EXPECT_TRUE(families.contains(QStringLiteral("Inter")));
    EXPECT_TRUE(families.contains(QStringLiteral("Montserrat")));
    for (QFont::Weight weight : {QFont::Normal, QFont::Medium, QFont::DemiBold}) {
        QFont font(QStringLiteral("Inter"));
        font.setWeight(weight);
        // QFontInfo reports the font that was matched, not the one requested, so a face missing
        // from the database shows up as another family or weight.
        QFontInfo info(font);
        EXPECT_EQ(info.family(), QStringLiteral("Inter"));
        EXPECT_EQ(info.weight(), weight);
    }
}

// Each weight the pages ask for asks for its own bundled face. Here the faces share their font's
// family; where a face registers as a family of its own (Windows: "Inter SemiBold"), that family
// is asked for at the normal weight, which the font mapper draws as the face is (font_test draws
// them on each system's own database).
TEST(Fonts, EachWeightAsksForItsOwnFace) {
    for (int weight : {400, 500, 600}) {
        const brand::Face face = brand::face(QStringLiteral("Inter"), weight);
        EXPECT_EQ(face, (brand::Face{QStringLiteral("Inter"), weight})) << weight;
        QFont font(face.family);
        // The cast holds because QFont::Weight uses the same 400, 500 and 600 scale.
        font.setWeight(static_cast<QFont::Weight>(face.weight));
        EXPECT_EQ(QFontInfo(font).weight(), weight);
    }
    EXPECT_EQ(brand::face(QStringLiteral("Montserrat"), 600),
              (brand::Face{QStringLiteral("Montserrat"), 600}));
    EXPECT_EQ(brand::face_css(QStringLiteral("Inter"), 600),
              QStringLiteral("font-family: \"Inter\"; font-weight: 600;"));

    // The registered families are passed in, so each arrangement can be tried whatever the running
    // system's database holds.
    struct Case {
        const char* what;
        QStringList registered;
        brand::Face face;
    };
    // The plain family wins even when listed second: {"Inter SemiBold", "Inter"} gives Inter at
    // 600. With "Inter SemiBold" alone, the weight is already in the family, so it drops to 400.
    // With nothing registered the request comes back unchanged.
    const std::vector<Case> cases = {
        {"one family for every face", {"Inter"}, {"Inter", 600}},
        {"the family among others", {"Inter SemiBold", "Inter"}, {"Inter", 600}},
        {"a family of its own", {"Inter SemiBold"}, {"Inter SemiBold", 400}},
        {"nothing registered", {}, {"Inter", 600}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(brand::choose_face(QStringLiteral("Inter"), 600, c.registered), c.face) << c.what;
    }
}

TEST(Fonts, ABrokenFontIsTheFatalMessage) {
    // The font list is an argument, so a bad one can be tried without touching the built-in set.
    // The message must name the offending file.
    auto result = brand::register_fonts({{QStringLiteral("Broken.ttf"), QByteArray("not a font")}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the bundled fonts are valid: Broken.ttf is not a font");
}

TEST(Theme, TheBuiltInSetAsWritten) {
    const QByteArray set = brand::built_in_theme_set();
    EXPECT_EQ(set, source_file("assets/theme.json"));
    // The size counts the CR of each line end, so a checkout that converts line ends changes it.
    EXPECT_EQ(set.size(), 1749);
    EXPECT_TRUE(set.endsWith("}\r\n"));
    // Each "\r\n" holds one '\n', so equal counts mean that no '\n' stands without its CR.
    EXPECT_EQ(set.count("\r\n"), set.count('\n'));  // CR LF line ends only

    const brand::Theme& t = brand::theme();
    EXPECT_EQ(t.name, QStringLiteral("Halvorn Dark"));
    EXPECT_EQ(t.font_family, QStringLiteral("Inter"));
    EXPECT_EQ(t.font_size, 15);
    EXPECT_EQ(t.radius, 8);
    EXPECT_EQ(t.radius_lg, 12);
    // Fatal, because front() and back() need a list that is not empty.
    ASSERT_EQ(t.colors.size(), 33u);
    EXPECT_EQ(t.colors.front().first, QStringLiteral("background"));
    EXPECT_EQ(t.colors.back().first, QStringLiteral("scrollbar.thumb.hover.background"));
    // Alpha comes last in the set's eight-digit form, #rrggbbaa, unlike Qt's own #AARRGGBB. Here
    // 0x99 is 153 of 255, or 60%. A six-digit colour, such as primary.background below, is opaque.
    EXPECT_EQ(t.color(QStringLiteral("overlay")), QColor(0x0f, 0x17, 0x2a, 0x99));
    EXPECT_EQ(t.color(QStringLiteral("scrollbar.background")), QColor(0x1d, 0x25, 0x33, 0x00));
    EXPECT_EQ(t.color(QStringLiteral("primary.background")), QColor(0xb9, 0x1c, 0x1c));
}

TEST(Theme, ReadingASet) {
    struct Case {
        const char* json;
        const char* error;  // null: reads
    };
    // An empty "themes" array has a message of its own; the malformed sets share the prefix "the
    // bundled theme is valid: ". Among those are a colour of five digits and a font size written
    // as a string.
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
    // Only the prefix is fixed for JSON that breaks off; the detail after it may vary.
    EXPECT_TRUE(broken.error().starts_with("the bundled theme is valid: ")) << broken.error();
}

TEST(Theme, TheApplicationShowsItWhateverTheSystemSays) {
    const QFont font = QApplication::font();
    EXPECT_EQ(font.family(), QStringLiteral("Inter"));
    // pixelSize() is -1 for a font sized in points, so this also checks that the size was set in
    // pixels.
    EXPECT_EQ(font.pixelSize(), 15);
    const QPalette palette = QApplication::palette();
    EXPECT_EQ(palette.color(QPalette::Window), QColor(0x1d, 0x25, 0x33));
    EXPECT_EQ(palette.color(QPalette::WindowText), QColor(0xff, 0xff, 0xff));
    EXPECT_FALSE(qApp->styleSheet().isEmpty());
    // A rem is the theme's font size, 15: 1.25 * 15 = 18.75 gives 19, and 0.5 * 15 = 7.5 gives 8.
    // Cutting off the fraction would give 18 and 7.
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
        // The PNG signature contains both CR LF and a lone LF, so data damaged by line-end
        // conversion fails here.
        ASSERT_TRUE(c.png.startsWith("\x89PNG\r\n\x1a\n"));
        QImage image = QImage::fromData(c.png, "PNG");
        ASSERT_EQ(image.size(), c.size);
        EXPECT_TRUE(image.hasAlphaChannel());
        // White with a red accent on a transparent ground.
        bool white = false, red = false, clear = false;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor p = image.pixelColor(x, y);
                // One pixel of each kind is enough. White and red count only when fully opaque, so
                // the blended edge pixels can't stand in for them.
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
        // The joined string is a temporary that lives until the call returns, which keeps c_str()
        // valid for it.
        const QByteArray file = source_file((std::string("assets/") + path).c_str());
        EXPECT_EQ(*bytes, file);
        EXPECT_TRUE(file.endsWith("</svg>\n"));
        // LF line ends only, where theme.json has CR LF.
        EXPECT_FALSE(file.contains('\r'));
        // The drawing is strokes in currentColor with no fill, which lets one colour replacement
        // recolour all of it.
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

    // The order is part of the result, and it is not alphabetical.
    EXPECT_EQ(brand::list_assets(QStringLiteral("icons/")),
              (QStringList{"icons/usb.svg", "icons/cable.svg", "icons/settings.svg",
                           "icons/info.svg", "icons/loader.svg"}));
    // The argument is a plain text prefix, not a folder: "icons/c" finds the cable, and a null
    // string matches all five.
    EXPECT_EQ(brand::list_assets(QStringLiteral("icons/c")), (QStringList{"icons/cable.svg"}));
    EXPECT_EQ(brand::list_assets(QString()).size(), 5);
    EXPECT_TRUE(brand::list_assets(QStringLiteral("fonts/")).isEmpty());

    EXPECT_FALSE(brand::icon(QStringLiteral("icons/usb.svg"), Qt::white).isNull());
    EXPECT_TRUE(brand::icon(QStringLiteral("icons/none.svg"), Qt::white).isNull());
}

// The icons and the spinner's arc are drawn at build time as masks and tinted at run time: the
// program draws no SVG. Tinted, a mask is the drawing stroked in that colour.
TEST(Assets, TheMasksTintedAreTheDrawingsInThatColour) {
    // The three channels differ, so a tint that swapped two of them would be caught.
    const QColor colour(0x3b, 0x82, 0xf6);
    ASSERT_EQ(brand::mask_sizes(), (std::vector<int>{16, 20, 24, 32, 48}));
    for (const QString& path : brand::list_assets(QStringLiteral("icons/"))) {
        for (int size : brand::mask_sizes()) {
            SCOPED_TRACE(path.toStdString() + " at " + std::to_string(size));
            const QImage mask = brand::icon_mask(path, size);
            ASSERT_EQ(mask.size(), QSize(size, size));
            const QImage drawn =
                brand::tinted(mask, colour).convertToFormat(QImage::Format_ARGB32_Premultiplied);
            // Not premultiplied, so that white reads as 255 in partly covered pixels too;
            // premultiplied, it would read as the alpha.
            const QImage coverage = mask.convertToFormat(QImage::Format_ARGB32);
            int covered = 0;
            int clear = 0;
            int wrong = 0;
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    const QRgb m = coverage.pixel(x, y);
                    const QRgb d = drawn.pixel(x, y);
                    // White, with the coverage in alpha; the tint keeps the coverage.
                    if (qAlpha(m) > 0 && (qRed(m) != 255 || qGreen(m) != 255 || qBlue(m) != 255))
                        ++wrong;
                    if (qAlpha(d) != qAlpha(m)) ++wrong;
                    // The colour, in the share of the coverage (premultiplied).
                    const int a = qAlpha(m);
                    // The expected channel is full * a / 255 rounded to nearest, with one step
                    // allowed either way. For red 59 at coverage 128: (7552 + 127) / 255 = 30, so
                    // 29 to 31 pass.
                    auto off = [a](int drawn, int full) {
                        return std::abs(drawn - (full * a + 127) / 255) > 1;
                    };
                    if (off(qRed(d), colour.red()) || off(qGreen(d), colour.green()) ||
                        off(qBlue(d), colour.blue())) {
                        ++wrong;
                    }
                    covered += a > 0;
                    clear += a == 0;
                }
            }
            EXPECT_EQ(wrong, 0);
            EXPECT_GT(covered, 0);
            // Rules out a mask that is a filled square: at size 16 more than 64 of the 256 pixels
            // must be clear.
            EXPECT_GT(clear, size * size / 4);
#ifdef KORVANE_TEST_WITH_SVG
            // The same as the drawing in that colour, but for rounding.
            QByteArray svg = *brand::load_asset(path);
            svg.replace("currentColor", colour.name().toLatin1());
            QSvgRenderer renderer(svg);
            QImage direct(size, size, QImage::Format_ARGB32_Premultiplied);
            // A new QImage's pixels are uninitialised, so they must be cleared before painting
            // over them.
            direct.fill(Qt::transparent);
            QPainter painter(&direct);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter);
            painter.end();
            int far = 0;
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    const QRgb a = direct.pixel(x, y);
                    const QRgb b = drawn.pixel(x, y);
                    // Both images are premultiplied, so their channels compare directly. A pixel
                    // counts once, however many of its channels differ by more than 2.
                    far += std::abs(qAlpha(a) - qAlpha(b)) > 2 || std::abs(qRed(a) - qRed(b)) > 2 ||
                           std::abs(qGreen(a) - qGreen(b)) > 2 || std::abs(qBlue(a) - qBlue(b)) > 2;
                }
            }
            EXPECT_EQ(far, 0);
#endif
        }
    }
    // Only our drawings, at the sizes drawn.
    EXPECT_TRUE(brand::icon_mask(QStringLiteral("icons/none.svg"), 16).isNull());
    // icon_mask takes exact sizes and does not scale; icon_mask_for below turns 17 into 20.
    EXPECT_TRUE(brand::icon_mask(QStringLiteral("icons/usb.svg"), 17).isNull());
    EXPECT_TRUE(brand::tinted(QImage(), colour).isNull());
    // The smallest at least as large, or the largest.
    const QString loader = QStringLiteral("icons/loader.svg");
    // Past the largest size the mask is smaller than requested: 200 gets 48.
    const std::pair<int, int> cases[] = {{1, 16}, {16, 16}, {17, 20}, {33, 48}, {200, 48}};
    for (auto [wanted, got] : cases) {
        EXPECT_EQ(brand::icon_mask_for(loader, wanted).width(), got) << wanted;
    }
    // An icon holds each size, in the colour given.
    const QIcon icon = brand::icon(QStringLiteral("icons/usb.svg"), colour);
    EXPECT_EQ(icon.availableSizes().size(), 5);
    EXPECT_EQ(icon.pixmap(QSize(24, 24)).toImage().size(), QSize(24, 24));
}

}  // namespace
}  // namespace korvane::gui
