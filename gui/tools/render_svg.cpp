// Build tool: renders our SVG drawings into the images the program carries, so that the
// program itself needs no SVG renderer.
//
//     korvane_render_svg IN.svg OUT WIDTH HEIGHT [FONT.ttf...]
//         the drawing at WIDTH x HEIGHT (8 bits per channel with alpha), with the given fonts
//         available to its text
//     korvane_render_svg --mask IN.svg OUT_PREFIX SIZE...
//         a single-colour drawing (its strokes and fills in the current colour) in white at
//         SIZE x SIZE for each SIZE, into OUT_PREFIX-SIZE.pixels: a mask whose alpha is the
//         drawing's coverage, which the program fills with a palette colour
//
// OUT is a PNG file, or a pixels file when its name ends in ".pixels": "KPIX", the width and the
// height (32 bits each, little-endian), then the rows of RGBA bytes (not premultiplied), the
// pixels as they lie in memory, which the program uses without decoding an image at its start.

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

namespace {

QImage render(QSvgRenderer& renderer, int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    renderer.render(&painter);
    painter.end();
    return image;
}

QByteArray pixels_file(const QImage& rgba) {
    QByteArray out("KPIX");
    for (const int value : {rgba.width(), rgba.height()}) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.append(static_cast<char>((static_cast<quint32>(value) >> shift) & 0xff));
        }
    }
    for (int y = 0; y < rgba.height(); ++y) {
        out.append(reinterpret_cast<const char*>(rgba.constScanLine(y)), rgba.width() * 4);
    }
    return out;
}

bool save(const QImage& image, const QString& path) {
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    bool saved = false;
    if (path.endsWith(QLatin1String(".pixels"))) {
        QFile file(path);
        const QByteArray bytes = pixels_file(rgba);
        saved = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                file.write(bytes) == bytes.size() && file.flush();
    } else {
        saved = rgba.save(path, "PNG");
    }
    if (!saved) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return saved;
}

// A whole number from 1 to 4096, or 0.
int dimension(const char* text) {
    bool ok = false;
    const int value = QByteArray(text).toInt(&ok);
    return ok && value > 0 && value <= 4096 ? value : 0;
}

int masks(int argc, char** argv) {
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    QByteArray svg = file.readAll();
    svg.replace("currentColor", "#ffffff");
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    const QString prefix = QString::fromLocal8Bit(argv[3]);
    for (int i = 4; i < argc; ++i) {
        const int size = dimension(argv[i]);
        if (size == 0) {
            std::fprintf(stderr, "not a size: %s\n", argv[i]);
            return 2;
        }
        if (!save(render(renderer, size, size),
                  QStringLiteral("%1-%2.pixels").arg(prefix).arg(size)))
            return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool mask = argc > 1 && QByteArray(argv[1]) == "--mask";
    if (mask ? argc < 5 : argc < 5 || QByteArray(argv[1]).startsWith("--")) {
        std::fprintf(stderr,
                     "usage: %s IN.svg OUT WIDTH HEIGHT [FONT.ttf...]\n"
                     "       %s --mask IN.svg OUT_PREFIX SIZE...\n",
                     argv[0], argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (mask) return masks(argc, argv);
    for (int i = 5; i < argc; ++i) {
        if (QFontDatabase::addApplicationFont(QString::fromLocal8Bit(argv[i])) < 0) {
            std::fprintf(stderr, "cannot load the font %s\n", argv[i]);
            return 1;
        }
    }
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const int width = dimension(argv[3]);
    const int height = dimension(argv[4]);
    if (width == 0 || height == 0) {
        std::fprintf(stderr, "not a size: %s x %s\n", argv[3], argv[4]);
        return 2;
    }
    return save(render(renderer, width, height), QString::fromLocal8Bit(argv[2])) ? 0 : 1;
}
