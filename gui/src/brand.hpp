#pragma once
// The program's own look, built into its file: the four fonts, the dark theme, the logo mark,
// the wordmark and the icons. Nothing of it is read from disk.
//
//     if (auto done = brand::init(app); !done) fatal(done.error());
//     label->setPixmap(brand::logo());

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QApplication;
class QLabel;
class QWidget;

namespace korvane::gui::brand {

// One theme of the built-in theme set.
struct Theme {
    QString name;
    QString mode;
    QString font_family;
    int font_size = 15;
    int radius = 8;
    int radius_lg = 12;
    std::vector<std::pair<QString, QColor>> colors;  // in file order

    // The colour of `key`; the dark default of the widget kit for a key the theme does not name.
    QColor color(const QString& key) const;
};

// A font to register: its name (for messages) and its bytes.
struct FontFile {
    QString name;
    QByteArray bytes;
};

// The built-in fonts, in the order they are registered (Inter Regular, Medium, SemiBold, then
// Montserrat SemiBold). The bytes are the program's own read-only data, not copies.
std::vector<FontFile> built_in_fonts();
// Registers the fonts in order. The error is the fatal message.
std::expected<void, std::string> register_fonts(const std::vector<FontFile>& fonts);

// Loads the system's font configuration, which Qt otherwise loads at the first font it looks up
// and which is most of what fonts cost a start: the program does it on a thread of its own while
// the GUI thread starts, before `init`. Nothing to load where Qt's fonts do not come from
// fontconfig, as on Windows.
void load_font_configuration();

// A bundled face as a style sheet or a font asks for it: the family and the weight.
struct Face {
    QString family;
    int weight = 400;
    bool operator==(const Face&) const = default;
};
// Inter at 400, 500 or 600, or Montserrat at 600, as the font database in use names the face.
// Where a font's faces register under the font's family and are told apart by weight (Linux's
// database, and Qt's own on the offscreen platform), that family at that weight. Where each face
// registers as a family of its own (Windows' database names a face by its file's first family
// name: "Inter SemiBold"), that family at the normal weight: the family holds that one face, which
// the system's font mapper then draws as it is. Asked for at a weight above normal it may make
// the face bolder still: wine does so above 550 for every face whose file does not mark it bold,
// the SemiBold ones among them.
Face face(const QString& family, int weight);
// The choice behind `face`: `registered` are the families the face's file registered as.
Face choose_face(const QString& family, int weight, const QStringList& registered);
// "font-family: \"Inter\"; font-weight: 600;" for a style sheet.
QString face_css(const QString& family, int weight);

// The built-in theme set's JSON text.
QByteArray built_in_theme_set();
// The set's first theme, which becomes the dark theme. The error is the fatal message.
std::expected<Theme, std::string> read_theme_set(const QByteArray& json);

// Registers the fonts, reads the theme and applies it to the application: palette, one style
// sheet and the text font. The error is the fatal message; the caller ends the program.
std::expected<void, std::string> init(QApplication& app);

// The theme in force (the built-in one before `init`).
const Theme& theme();
// A size in the theme's root text unit, rounded to whole pixels (1 rem = the font size).
int rem(double value);
// The secondary-text colour of the Settings and About pages.
QColor secondary_text();

// Keyboard focus shows as a ring this wide in this colour, the text's: it stands at least 3:1
// against every surface of the theme, the accent red and the cards included, where the theme's
// own "ring" red would not. A control keeps its size and its text its place when it takes the
// focus: the ring takes the room of the control's padding.
inline constexpr int kFocusRingWidth = 2;
QColor focus_ring();

QPalette palette(const Theme& theme);
QString style_sheet(const Theme& theme);

// The logo mark (150 x 102) and the mark with the maker's name (699 x 102), both PNG.
QByteArray logo_png();
QByteArray wordmark_png();
QPixmap logo();
QPixmap wordmark();

// A label showing `image` drawn at `size` logical pixels, sharp at the widget's pixel ratio.
QLabel* image_label(const QPixmap& image, QSizeF size, QWidget* parent);
// The product name "Korvane" in Montserrat SemiBold at `pixels`.
QLabel* product_name(int pixels, QWidget* parent);

// The asset source: our two icons ("icons/usb.svg", "icons/cable.svg") first, then the widget
// kit's own ("icons/settings.svg", "icons/info.svg", "icons/loader.svg"). Paths are compared
// byte for byte.
std::optional<QByteArray> load_asset(const QString& path);
QStringList list_assets(const QString& prefix);

// The sizes, in pixels, at which the icons' masks are drawn at build time (16 to 48).
const std::vector<int>& mask_sizes();
// The single-colour asset at `path` drawn at build time, at `pixels` x `pixels` of the mask
// sizes: white, its coverage in the alpha channel. A null image for an unknown path or size.
QImage icon_mask(const QString& path, int pixels);
// The smallest mask of `path` at least `pixels` wide (the largest where none is).
QImage icon_mask_for(const QString& path, int pixels);
// `mask` filled with `color` (made opaque) where it covers, as the drawing stroked in `color`.
QImage tinted(const QImage& mask, const QColor& color);
// An SVG asset drawn in `color` (its strokes use the current colour) at each mask size; a null
// icon for an unknown path.
QIcon icon(const QString& path, const QColor& color);

}  // namespace korvane::gui::brand
