/*
 * Turns the program's embedded resources into what the widgets draw with: a theme, fonts, a
 * palette, a style sheet, images and tinted icons. init() registers the fonts, stores the theme in
 * installed() and then applies both to the application. That order matters, as style_sheet() asks
 * face() what the fonts registered as. The registered families and the installed theme are statics
 * shared by the functions here. Icons go their own way: load_asset() checks the path, icon_mask()
 * finds a ready-drawn mask and tinted() colours it.
 */
#include "brand.hpp"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QResource>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <map>

#include "kit/build.hpp"
#include "kit/style.hpp"
#include "korvane/core/json.hpp"

#ifdef KORVANE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace korvane::gui::brand {

namespace {

// The resource's bytes where the program's file holds them (the resources are not compressed).
QByteArray resource_bytes(const QString& path) {
    QResource resource(path);
    if (!resource.isValid() || resource.compressionAlgorithm() != QResource::NoCompression) {
        return {};
    }
    // fromRawData copies nothing: the array points at the resource's own memory, and no zero byte
    // is promised after its end.
    return QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                   static_cast<qsizetype>(resource.size()));
}

// An image the build drew into a pixels file ("KPIX", the width and the height, 32 bits each and
// little-endian, then the rows of RGBA bytes): used as it lies, no image decoded. Empty when the
// resource is not one.
QImage pixels_image(const QString& path) {
    const QByteArray bytes = resource_bytes(path);
    constexpr qsizetype kHeader = 12;
    // The twelve bytes must be there before number() reads offsets 4 to 11.
    if (bytes.size() < kHeader || !bytes.startsWith("KPIX")) return {};
    auto number = [&](qsizetype at) {
        quint32 value = 0;
        // Goes from the last byte to the first, so the bytes 10 01 00 00 (hex) give 0x110, which
        // is 272. The cast to quint8 keeps a byte of 0x80 or more from being sign-extended over
        // the higher bits.
        for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<quint8>(bytes[at + i]);
        return value;
    };
    const quint32 width = number(4);
    const quint32 height = number(8);
    // The size must match exactly, so the copy below cannot run past the resource: a 16 by 16
    // image takes 12 + 16 * 16 * 4 = 1036 bytes. The 4096 limit also keeps each side within an
    // int.
    if (width == 0 || height == 0 || width > 4096 || height > 4096 ||
        bytes.size() != kHeader + qsizetype(width) * qsizetype(height) * 4) {
        return {};
    }
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888);
    // The image has memory of its own, so each row is copied to where scanLine() puts it, and the
    // result does not depend on the resource's bytes.
    for (int y = 0; y < image.height(); ++y) {
        std::memcpy(image.scanLine(y), bytes.constData() + kHeader + qsizetype(y) * width * 4,
                    width * 4);
    }
    return image;
}

// "#rrggbb" or "#rrggbbaa".
std::optional<QColor> parse_color(std::string_view text) {
    // The length is checked first, so text[0] exists even for empty input.
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
    // The fourth value is the alpha: opaque unless the text has a fourth pair of digits.
    unsigned value[4] = {0, 0, 0, 255};
    // i stands just before each pair of digits: 0, 2 and 4 for seven characters, and 6 too for
    // nine. "#fbbf24" gives fb = 251, bf = 191 and 24 = 36, stored at i / 2.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        unsigned byte = 0;
        for (char c : text.substr(i + 1, 2)) {
            byte <<= 4;
            if (c >= '0' && c <= '9') {
                byte |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                byte |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                byte |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        value[i / 2] = byte;
    }
    return QColor(static_cast<int>(value[0]), static_cast<int>(value[1]),
                  static_cast<int>(value[2]), static_cast<int>(value[3]));
}

// A key that is absent leaves the Theme's default in place, while a key with a value of the wrong
// kind fails the whole theme.
std::expected<Theme, std::string> read_theme(const json::Value& value) {
    // The message states the condition that should hold and then what broke it.
    auto fail = [](std::string what) {
        return std::unexpected(fmt::format("the bundled theme is valid: {}", what));
    };
    if (value.type() != json::Type::Object) return fail("a theme is not an object");
    Theme theme;
    auto text = [&](const char* key, QString& into) -> bool {
        const json::Value* v = value.find(key);
        if (v == nullptr) return true;
        auto s = v->as_string();
        if (!s) return false;
        into = kit::qtext(*s);
        return true;
    };
    auto number = [&](const char* key, int& into) -> bool {
        const json::Value* v = value.find(key);
        if (v == nullptr) return true;
        auto n = v->as_u64();
        // 1000 passes and 1001 does not, which also keeps the cast to int within range.
        if (!n || *n > 1000) return false;
        into = static_cast<int>(*n);
        return true;
    };
    if (!text("name", theme.name) || !text("mode", theme.mode) ||
        !text("font.family", theme.font_family)) {
        return fail("a theme's name, mode or font family is not a string");
    }
    if (!number("font.size", theme.font_size) || !number("radius", theme.radius) ||
        !number("radius.lg", theme.radius_lg)) {
        return fail("a theme's font size or radius is not a small whole number");
    }
    if (const json::Value* colors = value.find("colors")) {
        if (colors->type() != json::Type::Object) return fail("\"colors\" is not an object");
        // Colours are appended in the order they come. Theme::color() searches from the front, so
        // the first entry of a name is the one used. A single unreadable colour fails the theme.
        for (const json::Member& member : colors->members()) {
            auto s = member.value.as_string();
            auto color = s ? parse_color(*s) : std::nullopt;
            if (!color)
                return fail(fmt::format("the colour \"{}\" is not #rrggbb[aa]", member.key));
            theme.colors.emplace_back(kit::qtext(member.key), *color);
        }
    }
    return theme;
}

// The one theme that rem(), theme() and the colour getters read. The first call reads the bundled
// theme, so they work before init() too. A theme that cannot be read becomes a default Theme here,
// without an error; init() reads it again and does report the failure.
Theme& installed() {
    static Theme theme = [] {
        auto read = read_theme_set(built_in_theme_set());
        return read ? std::move(*read) : Theme{};
    }();
    return theme;
}

// Writes a colour for a style sheet. An opaque one becomes "#rrggbb"; a translucent one becomes
// rgba() with the alpha as a fraction, so #fbbf2480 gives rgba(251, 191, 36, 0.502). QColor's own
// eight-digit form puts the alpha first, unlike the theme's.
QString css(const QColor& c) {
    if (c.alpha() == 255) return c.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(QString::number(c.alphaF(), 'f', 3));
}

}  // namespace

// Gives a colour for every key and never fails: the first theme entry of exactly that name, or
// else a default. A misspelt key therefore shows only as the last default below.
QColor Theme::color(const QString& key) const {
    for (const auto& [name, value] : colors) {
        if (name == key) return value;
    }
    // The widget kit's own dark defaults for the roles the pages use that the theme leaves out.
    if (key == QLatin1String("warning.background")) return QColor(0xfb, 0xbf, 0x24);
    if (key == QLatin1String("info.background")) return QColor(0x60, 0xa5, 0xfa);
    return QColor(0x1d, 0x25, 0x33);
}

// A font whose resource cannot be read stays in the list with empty bytes; it is not dropped here.
std::vector<FontFile> built_in_fonts() {
    std::vector<FontFile> fonts;
    for (const char* name : {"Inter-Regular.ttf", "Inter-Medium.ttf", "Inter-SemiBold.ttf",
                             "Montserrat-SemiBold.ttf"}) {
        QString file = QString::fromLatin1(name);
        fonts.push_back({file, resource_bytes(QStringLiteral(":/brand/fonts/") + file)});
    }
    return fonts;
}

namespace {

// The families each registered font file registered as, by the file's name.
std::map<QString, QStringList>& registered_families() {
    // Filled by register_fonts() and read by face(). Before registration it is empty, and face()
    // returns what it was asked for.
    static std::map<QString, QStringList> families;
    return families;
}

// The bundled file of a family's face.
QString face_file(const QString& family, int weight) {
    // One file serves Montserrat at every weight. Inter has three, chosen by the highest threshold
    // reached: 450 gives Regular, 500 Medium and 700 SemiBold. Other families have no bundled
    // file.
    if (family == QLatin1String("Montserrat")) return QStringLiteral("Montserrat-SemiBold.ttf");
    if (family != QLatin1String("Inter")) return {};
    if (weight >= 600) return QStringLiteral("Inter-SemiBold.ttf");
    if (weight >= 500) return QStringLiteral("Inter-Medium.ttf");
    return QStringLiteral("Inter-Regular.ttf");
}

}  // namespace

std::expected<void, std::string> register_fonts(const std::vector<FontFile>& fonts) {
    for (const FontFile& font : fonts) {
        const int id = QFontDatabase::addApplicationFontFromData(font.bytes);
        // Stops at the first font refused. Those before it stay registered.
        if (id < 0) {
            return std::unexpected(fmt::format("the bundled fonts are valid: {} is not a font",
                                               font.name.toStdString()));
        }
        // Kept because a file may register under a family name other than the one the theme uses;
        // choose_face() settles that.
        registered_families()[font.name] = QFontDatabase::applicationFontFamilies(id);
    }
    return {};
}

// FcInit loads fontconfig's default configuration, and calling it again once that is loaded
// changes nothing. Without KORVANE_FONTCONFIG the function does nothing.
void load_font_configuration() {
#ifdef KORVANE_FONTCONFIG
    FcInit();
#endif
}

// Picks the name and weight under which a face can really be found. If Inter at 500 was registered
// only as "Inter Medium", the result is "Inter Medium" at normal weight: the family is already the
// heavier cut, and asking for 500 as well would ask for a weight it does not list.
Face choose_face(const QString& family, int weight, const QStringList& registered) {
    if (registered.isEmpty() || registered.contains(family)) return Face{family, weight};
    return Face{registered.front(), QFont::Normal};
}

// Looks up the file that should hold the face, then what that file registered as. With no such
// file the request comes back unchanged.
Face face(const QString& family, int weight) {
    const auto found = registered_families().find(face_file(family, weight));
    if (found == registered_families().end()) return Face{family, weight};
    return choose_face(family, weight, found->second);
}

// Resolves the face before writing it, so a style rule names the same family and weight as a QFont
// made from face().
QString face_css(const QString& family, int weight) {
    const Face f = face(family, weight);
    return QStringLiteral("font-family: \"%1\"; font-weight: %2;").arg(f.family).arg(f.weight);
}

QByteArray built_in_theme_set() {
    return resource_bytes(QStringLiteral(":/brand/theme.json"));
}

std::expected<Theme, std::string> read_theme_set(const QByteArray& text) {
    // The length is passed along because the bytes may lie in a resource, with no terminating zero
    // to stop at.
    auto set = json::parse(std::string_view(text.constData(), static_cast<size_t>(text.size())));
    if (!set) return std::unexpected("the bundled theme is valid: " + set.error().text());
    const json::Value* themes = set->find("themes");
    if (set->type() != json::Type::Object || themes == nullptr ||
        themes->type() != json::Type::Array) {
        return std::unexpected(std::string("the bundled theme is valid: no \"themes\" array"));
    }
    // Checked before front() is called below, which an empty array does not allow.
    if (themes->elements().empty()) {
        return std::unexpected(std::string("the bundled theme has a dark variant"));
    }
    // The first theme is the dark one, whatever its "mode" says; any others are dropped.
    return read_theme(themes->elements().front());
}

std::expected<void, std::string> init(QApplication& app) {
    // Comes before the style sheet is built, as the sheet's font rules depend on the registered
    // families. An error here or in the theme returns before the application's style, palette or
    // font is touched.
    if (auto fonts = register_fonts(built_in_fonts()); !fonts) return fonts;
    auto theme = read_theme_set(built_in_theme_set());
    if (!theme) return std::unexpected(theme.error());
    // Replaces the contents of the shared theme, so references handed out earlier by theme() stay
    // valid and see the new values.
    installed() = std::move(*theme);
    const Theme& t = installed();

    app.setStyle(kit::program_style());
    app.setPalette(palette(t));
    QFont font(t.font_family);
    // Set in pixels, the unit that rem() and the style sheet count in, and not in points.
    font.setPixelSize(t.font_size);
    app.setFont(font);
    app.setStyleSheet(style_sheet(t));
    return {};
}

const Theme& theme() {
    return installed();
}

// Multiplies by the installed theme's font size and rounds to whole pixels, halves away from zero.
// With a size of 16, rem(1.25) is 20; with 14 it is 17.5, which becomes 18.
int rem(double value) {
    return static_cast<int>(std::lround(value * installed().font_size));
}

QColor secondary_text() {
    return installed().color(QStringLiteral("muted.foreground"));
}

// The same role as `ring` in style_sheet(), so that rings painted by code and by style rules
// match. Change both together.
QColor focus_ring() {
    return installed().color(QStringLiteral("foreground"));
}

// Maps the theme's roles to Qt's. A role missing from the theme gets the default of
// Theme::color(), so no entry is left unset.
QPalette palette(const Theme& t) {
    auto c = [&](const char* key) { return t.color(QString::fromLatin1(key)); };
    QPalette p;
    p.setColor(QPalette::Window, c("background"));
    p.setColor(QPalette::WindowText, c("foreground"));
    p.setColor(QPalette::Base, c("background"));
    p.setColor(QPalette::AlternateBase, c("muted.background"));
    p.setColor(QPalette::Text, c("foreground"));
    p.setColor(QPalette::PlaceholderText, c("muted.foreground"));
    p.setColor(QPalette::Button, c("secondary.background"));
    p.setColor(QPalette::ButtonText, c("secondary.foreground"));
    p.setColor(QPalette::BrightText, c("foreground"));
    p.setColor(QPalette::Highlight, c("primary.background"));
    p.setColor(QPalette::HighlightedText, c("primary.foreground"));
    p.setColor(QPalette::ToolTipBase, c("popover.background"));
    p.setColor(QPalette::ToolTipText, c("popover.foreground"));
    p.setColor(QPalette::Link, c("danger.background"));
    p.setColor(QPalette::LinkVisited, c("danger.background"));
    p.setColor(QPalette::Light, c("input.border"));
    p.setColor(QPalette::Midlight, c("border"));
    p.setColor(QPalette::Mid, c("border"));
    p.setColor(QPalette::Dark, c("title_bar.background"));
    p.setColor(QPalette::Shadow, c("title_bar.background"));
    // setColor without a group sets the role for every group, so the disabled colours must come
    // after the general ones or they would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, c("muted.foreground"));
    }
    p.setColor(QPalette::Disabled, QPalette::Button, c("muted.background"));
    return p;
}

// Builds the sheet from the theme passed in, which need not be the installed one; only the font
// families come from shared state. Where two rules are equally specific the later one wins, so the
// order of the rules below counts.
QString style_sheet(const Theme& t) {
    auto c = [&](const char* key) { return css(t.color(QString::fromLatin1(key))); };
    const QString r = QString::number(t.radius);
    const QString r_lg = QString::number(t.radius_lg);
    // Half the font size, 8 for a size of 16. It is worked out from t because rem() would use the
    // installed theme.
    const QString pad = QString::number(std::lround(0.5 * t.font_size));
    // The focus ring (see focus_ring): the text colour, drawn in the room of the padding.
    const QString ring = QStringLiteral("%1px solid %2").arg(kFocusRingWidth).arg(c("foreground"));
    QString s;
    s += QStringLiteral("QWidget#window-root { background: %1; color: %2; }\n")
             .arg(c("background"), c("foreground"));
    s += QStringLiteral(
             "QFrame[kit=\"title-bar\"] { background: %1; border: none; "
             "border-bottom: 1px solid %2; }\n")
             .arg(c("title_bar.background"), c("title_bar.border"));
    s += QStringLiteral("QLabel[kit=\"product-name\"] { %1 }\n")
             .arg(face_css(QStringLiteral("Montserrat"), 600));
    s += QStringLiteral(
             "QFrame[kit=\"sidebar\"] { background: %1; border: none; "
             "border-right: 1px solid %2; }\n")
             .arg(c("title_bar.background"), c("window.border"));
    s += QStringLiteral(
             "QPushButton[kit=\"sidebar-item\"] { background: transparent; color: %1; "
             "border: none; border-radius: %2px; padding: 6px 8px; text-align: left; }\n")
             .arg(c("foreground"), r);
    // Stands before the :checked rule, which is equally specific: a checked item under the pointer
    // keeps its checked colours.
    s += QStringLiteral("QPushButton[kit=\"sidebar-item\"]:hover { background: %1; }\n")
             .arg(c("secondary.background"));
    s += QStringLiteral(
             "QPushButton[kit=\"sidebar-item\"]:checked { background: %1; color: %2; %3 }\n")
             .arg(c("accent.background"), c("accent.foreground"), face_css(t.font_family, 500));
    // The padding shrinks by 2 px on each side, from 6 and 8 to 4 and 6, to make room for the
    // ring. The item keeps its size only while kFocusRingWidth is 2, and the same holds for the
    // other :focus rules with a padding.
    s += QStringLiteral(
             "QPushButton[kit=\"sidebar-item\"]:focus { border: %1; padding: 4px 6px; }\n")
             .arg(ring);
    s += QStringLiteral(
             "QFrame[kit=\"group-box\"] { background: %1; color: %2; border: 1px solid "
             "%3; border-radius: %4px; }\n")
             .arg(c("group_box.background"), c("group_box.foreground"), c("border"), r_lg);
    s += QStringLiteral("QLabel[kit=\"group-title\"] { %1 }\n").arg(face_css(t.font_family, 600));
    // Sidebar items are buttons too. Their rules name the kit property and so are more specific
    // than this one, which is why they hold although they come first.
    s += QStringLiteral(
             "QPushButton { background: %1; color: %2; border: none; border-radius: "
             "%3px; padding: 5px 12px; }\n")
             .arg(c("secondary.background"), c("secondary.foreground"), r);
    s += QStringLiteral("QPushButton:hover { background: %1; }\n")
             .arg(c("secondary.hover.background"));
    // A button being pressed is normally hovered as well, so this has to follow the :hover rule to
    // show.
    s += QStringLiteral("QPushButton:pressed { background: %1; }\n")
             .arg(c("secondary.active.background"));
    s += QStringLiteral("QPushButton:disabled { background: %1; color: %2; }\n")
             .arg(c("muted.background"), c("muted.foreground"));
    // Matches the dynamic property "variant", which AppUpdateBanner sets on its button.
    s += QStringLiteral("QPushButton[variant=\"primary\"] { background: %1; color: %2; }\n")
             .arg(c("primary.background"), c("primary.foreground"));
    s += QStringLiteral("QPushButton[variant=\"primary\"]:hover { background: %1; }\n")
             .arg(c("primary.hover.background"));
    s += QStringLiteral("QPushButton[variant=\"primary\"]:pressed { background: %1; }\n")
             .arg(c("primary.active.background"));
    // 3 + 2 and 10 + 2 px give the 5 and 12 px of the plain button, so taking the focus moves
    // nothing.
    s += QStringLiteral("QPushButton:focus { outline: none; border: %1; padding: 3px 10px; }\n")
             .arg(ring);
    // Radio buttons: the chosen one filled with the accent of the checked controls (the
    // switch, the primary buttons) around a dot; the focus a ring around the button and its
    // label, in the room of a transparent border and the padding so that nothing moves.
    s += QStringLiteral(
             "QRadioButton { spacing: %1px; border: 1px solid transparent; border-radius: 4px; "
             "padding: 2px 6px 2px 2px; }\n")
             .arg(pad);
    s += QStringLiteral(
             "QRadioButton:focus { outline: none; border: %1; padding: 1px 5px 1px 1px; }\n")
             .arg(ring);
    // 14 px and a border of 1 px on each side make 16 px, so a radius of 8 px gives a full circle.
    s += QStringLiteral(
             "QRadioButton::indicator { width: 14px; height: 14px; border-radius: 8px; "
             "border: 1px solid %1; background: %2; }\n")
             .arg(c("input.border"), c("background"));
    s += QStringLiteral("QRadioButton::indicator:hover { border-color: %1; }\n")
             .arg(c("muted.foreground"));
    // A template, with %1 for the dot and %2 for the ground around it. The dot is solid up to 0.36
    // of the radius, and the step from 0.36 to 0.44 blends the two colours for a soft edge. It is
    // filled in before being passed to the rules below.
    const QString dot = QStringLiteral(
        "qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5, stop: 0 %1, "
        "stop: 0.36 %1, stop: 0.44 %2, stop: 1 %2)");
    s += QStringLiteral("QRadioButton::indicator:checked { border-color: %1; background: %2; }\n")
             .arg(c("primary.background"),
                  dot.arg(c("primary.foreground"), c("primary.background")));
    s += QStringLiteral("QRadioButton::indicator:disabled { border-color: %1; }\n")
             .arg(c("muted.background"));
    // The :disabled rule changes only the border, so a chosen button that is disabled needs this
    // one to mute its dot and filling too.
    s += QStringLiteral(
             "QRadioButton::indicator:checked:disabled { border-color: %1; background: %2; }\n")
             .arg(c("muted.background"), dot.arg(c("muted.foreground"), c("muted.background")));
    // The second selector reaches the widget inside the viewport, so that the page's own ground
    // shows through.
    s += QStringLiteral(
        "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; "
        "border: none; }\n");
    s += QStringLiteral("QScrollBar:vertical { background: %1; width: 10px; margin: 0; }\n")
             .arg(c("scrollbar.background"));
    s += QStringLiteral(
             "QScrollBar::handle:vertical { background: %1; border-radius: 4px; "
             "min-height: 24px; }\n")
             .arg(c("scrollbar.thumb.background"));
    s += QStringLiteral("QScrollBar::handle:vertical:hover { background: %1; }\n")
             .arg(c("scrollbar.thumb.hover.background"));
    // With no height or width the arrow buttons take no room, and the handle has the whole length
    // of the bar.
    s += QStringLiteral("QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }\n");
    s += QStringLiteral("QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n");
    s += QStringLiteral(
             "QTextBrowser { background: %1; color: %2; border: 1px solid %3; "
             "border-radius: %4px; selection-background-color: %5; }\n")
             .arg(c("background"), c("foreground"), c("border"), r, c("selection.background"));
    // Only the colour of the 1 px border changes, so the padding needs no adjusting here.
    s += QStringLiteral("QTextBrowser:focus { border-color: %1; }\n").arg(c("foreground"));
    s += QStringLiteral(
             "QLineEdit { background: %1; border: 1px solid %2; border-radius: %3px; "
             "padding: 4px 8px; selection-background-color: %4; }\n")
             .arg(c("background"), c("input.border"), r, c("selection.background"));
    // 1 + 4 px become 2 + 3 px, and 1 + 8 become 2 + 7, so the text does not shift.
    s += QStringLiteral("QLineEdit:focus { border: %1; padding: 3px 7px; }\n").arg(ring);
    s += QStringLiteral("QDialog, QMessageBox { background: %1; color: %2; }\n")
             .arg(c("popover.background"), c("popover.foreground"));
    s += QStringLiteral("QMenuBar { background: %1; color: %2; }\n")
             .arg(c("title_bar.background"), c("foreground"));
    // A menu's item chosen with the keys: its ground, and a ring, as its ground alone stands
    // out little from the menu's.
    s += QStringLiteral("QMenuBar::item { border: 1px solid transparent; padding: 3px 7px; }\n");
    // Recolours the transparent border that every item already has, so choosing one does not move
    // its neighbours. The items of QMenu work the same way.
    s += QStringLiteral("QMenuBar::item:selected { background: %1; border-color: %2; }\n")
             .arg(c("secondary.background"), c("foreground"));
    s +=
        QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; padding: 4px; }\n")
            .arg(c("popover.background"), c("popover.foreground"), c("border"));
    s += QStringLiteral(
        "QMenu::item { border: 1px solid transparent; padding: 3px 15px; border-radius: 4px; }\n");
    s += QStringLiteral("QMenu::item:selected { background: %1; border-color: %2; }\n")
             .arg(c("accent.background"), c("foreground"));
    s += QStringLiteral("QMenu::separator { height: 1px; background: %1; margin: 4px 0; }\n")
             .arg(c("border"));
    s += QStringLiteral("QToolTip { background: %1; color: %2; border: 1px solid %3; }\n")
             .arg(c("popover.background"), c("popover.foreground"), c("border"));
    s += QStringLiteral(
             "QLabel[kit=\"toast\"] { background: %1; color: %2; border: 1px solid %3; "
             "border-radius: %4px; padding: %5px; }\n")
             .arg(c("popover.background"), c("popover.foreground"), c("danger.background"), r, pad);
    s += QStringLiteral(
             "QProgressBar { background: %1; border: none; border-radius: 4px; "
             "height: 8px; text-align: center; }\n")
             .arg(c("muted.background"));
    s += QStringLiteral("QProgressBar::chunk { background: %1; border-radius: 4px; }\n")
             .arg(c("progress_bar.background"));
    return s;
}

QByteArray logo_png() {
    return resource_bytes(QStringLiteral(":/brand/logo.png"));
}
QByteArray wordmark_png() {
    return resource_bytes(QStringLiteral(":/brand/wordmark.png"));
}

// Made from raw pixels with no PNG decoding. A null pixmap results when the resource is absent or
// malformed.
QPixmap logo() {
    return QPixmap::fromImage(pixels_image(QStringLiteral(":/brand/logo.pixels")));
}

// Decodes the PNG anew on each call and caches nothing; when decoding fails the pixmap stays null.
QPixmap wordmark() {
    QPixmap pixmap;
    pixmap.loadFromData(wordmark_png(), "PNG");
    return pixmap;
}

// Scales to device pixels and then marks the pixmap with the screen's ratio, so it stays sharp yet
// covers the size asked for. The wordmark at 164.5 by 24 becomes 329 by 48 pixels at a ratio of 2,
// in a label of 165 by 24 since toSize() rounds. The aspect ratio is not kept: the caller must
// pass fitting sizes.
QLabel* image_label(const QPixmap& image, QSizeF size, QWidget* parent) {
    QLabel* label = kit::text_label(QString(), parent);
    const qreal ratio = label->devicePixelRatioF();
    QPixmap drawn =
        image.scaled((size * ratio).toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    drawn.setDevicePixelRatio(ratio);
    label->setPixmap(drawn);
    label->setFixedSize(size.toSize());
    return label;
}

QLabel* product_name(int pixels, QWidget* parent) {
    QLabel* label = kit::text_label(QStringLiteral("Korvane"), parent);
    const Face semibold = face(QStringLiteral("Montserrat"), 600);
    QFont font(semibold.family);
    // Takes the weight from the resolved face and not the 600 asked for, as the family found may
    // carry the weight in its name.
    font.setWeight(static_cast<QFont::Weight>(semibold.weight));
    font.setPixelSize(pixels);
    label->setFont(font);
    return label;
}

// Only the five paths named here are known; any other gives nullopt. A known path whose resource
// cannot be read gives an empty array instead, so callers can tell the two apart.
std::optional<QByteArray> load_asset(const QString& path) {
    if (path == QLatin1String("icons/cable.svg")) {
        return resource_bytes(QStringLiteral(":/brand/icons/cable.svg"));
    }
    if (path == QLatin1String("icons/usb.svg")) {
        return resource_bytes(QStringLiteral(":/brand/icons/usb.svg"));
    }
    // The widget kit's icons.
    for (const char* name : {"icons/settings.svg", "icons/info.svg", "icons/loader.svg"}) {
        if (path == QLatin1String(name)) {
            // mid(6) drops "icons/", so "icons/info.svg" is read from ":/kit/info.svg".
            return resource_bytes(QStringLiteral(":/kit/") + path.mid(6));
        }
    }
    return std::nullopt;
}

// Repeats the names that load_asset() knows, so a new icon has to be added in both. An empty
// prefix lists them all.
QStringList list_assets(const QString& prefix) {
    QStringList names;
    for (const char* name : {"icons/usb.svg", "icons/cable.svg", "icons/settings.svg",
                             "icons/info.svg", "icons/loader.svg"}) {
        QString n = QString::fromLatin1(name);
        if (n.startsWith(prefix, Qt::CaseSensitive)) names.push_back(n);
    }
    return names;
}

// The sizes come from the build through KORVANE_MASK_SIZES. icon_mask_for() needs them in
// ascending order and at least one of them.
const std::vector<int>& mask_sizes() {
    static const std::vector<int> sizes{KORVANE_MASK_SIZES};
    return sizes;
}

QImage icon_mask(const QString& path, int pixels) {
    // Lets only known paths through, and those all start with "icons/" and end in ".svg", which
    // the cutting below relies on.
    if (!load_asset(path)) return {};
    // "icons/usb.svg" -> ":/brand/masks/usb-16.pixels"
    const QString name = path.mid(6).chopped(4);
    return pixels_image(QStringLiteral(":/brand/masks/%1-%2.pixels").arg(name).arg(pixels));
}

// Takes the smallest mask that is at least as large as asked, since shrinking keeps more detail
// than enlarging. With sizes of 16 and 32, for example, 20 gives the 32 mask, and 48 gives it too,
// being the largest. The caller may get a size other than `pixels`.
QImage icon_mask_for(const QString& path, int pixels) {
    const std::vector<int>& sizes = mask_sizes();
    for (int size : sizes) {
        if (size >= pixels) return icon_mask(path, size);
    }
    return icon_mask(path, sizes.back());
}

// Uses only the mask's alpha: SourceIn replaces each pixel's colour and keeps its coverage, so a
// half-covered edge pixel stays half covered in the new colour.
QImage tinted(const QImage& mask, const QColor& color) {
    if (mask.isNull()) return {};
    QImage image = mask.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // The colour is rebuilt without its alpha, so a translucent colour does not make the icon
    // fainter.
    painter.fillRect(image.rect(), QColor(color.red(), color.green(), color.blue()));
    // Painting must be finished before the image is handed out.
    painter.end();
    return image;
}

// Adds one pixmap for each mask size, from which QIcon picks the fitting one when drawing. An
// unknown path gives a null icon, and a size whose mask is missing adds nothing.
QIcon icon(const QString& path, const QColor& color) {
    if (!load_asset(path)) return {};
    QIcon result;
    for (int size : mask_sizes()) {
        result.addPixmap(QPixmap::fromImage(tinted(icon_mask(path, size), color)));
    }
    return result;
}

}  // namespace korvane::gui::brand
