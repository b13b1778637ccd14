// The bundled faces as the program draws them, on the system's own font database: on Windows
// the program's platform (not the offscreen one of the other GUI tests, whose database is Qt's
// own), elsewhere the offscreen platform, whose database is the system's. Each text drawn in a
// weight of the theme must look as its own face's file drawn as it is: not another face, and not
// a face made bold by the font mapper.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QRawFont>

#include <cmath>
#include <memory>

#include "brand.hpp"
#include "kit/group_box.hpp"
#include "pages/page_widgets.hpp"

namespace korvane::gui {
namespace {

const QString kSample = QStringLiteral("Firmware Update 0123 Korvane");

// What a text drawn leaves on the page: its coverage summed (in fully covered pixels) and the
// width from its first inked column to its last.
struct Ink {
    double coverage = 0;
    int width = 0;
};

Ink measure(const QImage& image) {
    Ink ink;
    int first = image.width(), last = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int alpha = qAlpha(image.pixel(x, y));
            if (alpha == 0) continue;
            ink.coverage += alpha / 255.0;
            first = std::min(first, x);
            last = std::max(last, x);
        }
    }
    ink.width = last < first ? 0 : last - first + 1;
    return ink;
}

QImage page(int pixels) {
    QImage image(pixels * 40, pixels * 3, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// The sample as a widget draws it in `font`.
Ink drawn(const QFont& font) {
    QImage image = page(QFontInfo(font).pixelSize());
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPointF(8, image.height() * 2 / 3), kSample);
    painter.end();
    return measure(image);
}

// The sample in the face of `file` as it is, at `pixels`: its glyphs and advances straight from
// the file, asked for at no weight.
Ink drawn(const QByteArray& file, int pixels) {
    const QRawFont raw(file, pixels);
    EXPECT_TRUE(raw.isValid());
    const QList<quint32> glyphs = raw.glyphIndexesForString(kSample);
    QList<QPointF> positions;
    QPointF at;
    for (const QPointF& advance : raw.advancesForGlyphIndexes(glyphs)) {
        positions.push_back(at);
        at += advance;
    }
    QGlyphRun run;
    run.setRawFont(raw);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    QImage image = page(pixels);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    painter.drawGlyphRun(QPointF(8, image.height() * 2 / 3), run);
    painter.end();
    return measure(image);
}

QByteArray font_file(const char* name) {
    for (const brand::FontFile& font : brand::built_in_fonts()) {
        if (font.name == QLatin1String(name)) return font.bytes;
    }
    ADD_FAILURE() << name << " is not built in";
    return {};
}

// `font` draws as the face of `file`: the same coverage within 3 % and the same width within two
// pixels. A face made bold covers a third more and is a pixel wider a letter; Medium for
// SemiBold covers a seventh less.
void expect_face(const char* what, const QFont& font, const char* file) {
    const int pixels = QFontInfo(font).pixelSize();
    const Ink got = drawn(font);
    const Ink want = drawn(font_file(file), pixels);
    EXPECT_NEAR(got.coverage, want.coverage, 0.03 * want.coverage)
        << what << " (" << QFontInfo(font).family().toStdString() << " at " << font.weight() << ", "
        << pixels << " px) does not draw as " << file;
    EXPECT_NEAR(got.width, want.width, 2) << what << " is not as wide as " << file;
}

TEST(Faces, EachWeightOfTheThemeDrawsItsOwnFace) {
#ifdef _WIN32
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("windows"));
#endif
    struct Case {
        const char* family;
        int weight;
        const char* file;
    };
    const Case cases[] = {
        {"Inter", 400, "Inter-Regular.ttf"},
        {"Inter", 500, "Inter-Medium.ttf"},
        {"Inter", 600, "Inter-SemiBold.ttf"},
        {"Montserrat", 600, "Montserrat-SemiBold.ttf"},
    };
    for (const Case& c : cases) {
        const brand::Face face = brand::face(QString::fromLatin1(c.family), c.weight);
        QFont font(face.family);
        font.setWeight(static_cast<QFont::Weight>(face.weight));
        font.setPixelSize(brand::theme().font_size);
        const std::string what = std::string(c.family) + " at " + std::to_string(c.weight);
        expect_face(what.c_str(), font, c.file);
    }

    // The measure tells the faces apart.
    const int pixels = brand::theme().font_size;
    EXPECT_LT(drawn(font_file("Inter-Medium.ttf"), pixels).coverage,
              0.9 * drawn(font_file("Inter-SemiBold.ttf"), pixels).coverage);
}

TEST(Faces, TitlesTheProductNameAndMediumTextsDrawTheirFaces) {
    kit::GroupBox card(QStringLiteral("Firmware"));
    card.ensurePolished();
    card.title_label()->ensurePolished();
    expect_face("a card's title", card.title_label()->font(), "Inter-SemiBold.ttf");

    std::unique_ptr<QLabel> name(brand::product_name(brand::theme().font_size, nullptr));
    name->ensurePolished();
    expect_face("the product name", name->font(), "Montserrat-SemiBold.ttf");

    QLabel medium(QStringLiteral("Connected"));
    set_tone(&medium, app::Tone::Success, true);
    medium.ensurePolished();
    expect_face("a medium text", medium.font(), "Inter-Medium.ttf");

    QLabel normal(QStringLiteral("Connected"));
    set_tone(&normal, app::Tone::Normal);
    normal.ensurePolished();
    expect_face("a normal text", normal.font(), "Inter-Regular.ttf");
}

}  // namespace
}  // namespace korvane::gui
