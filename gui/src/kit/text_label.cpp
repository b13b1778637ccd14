#include "text_label.hpp"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QStyle>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace korvane::gui::kit {

namespace {

// The height QLabel measures a text in: its lines' rectangle, 2000 pixels high.
constexpr int kBoundsHeight = 2000;
// The line width of a text that does not wrap.
constexpr qreal kUnwrapped = 0x01000000;

}  // namespace

// Plain text, not selectable, with no tab to expand and no shortcut to mark: the text alone sets
// its size. An empty text costs QLabel nothing to measure (and a label whose text was never set
// measures as no text label at all).
bool TextLabel::measured_here() const {
    if (textFormat() != Qt::PlainText || focusPolicy() != Qt::NoFocus || buddy() != nullptr) {
        return false;
    }
    if (textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard)) {
        return false;
    }
    if (!pixmap().isNull()) return false;
    if (alignment() & Qt::AlignJustify) return false;
    const QString& t = text();
    return !t.isEmpty() && !t.contains(u'\t') && !t.contains(QChar(0x9c));  // 0x9c: length variants
}

const TextLabel::Measure& TextLabel::measure(bool wrap, qreal line_width) const {
    if (text() != measured_text_ || font() != measured_font_) {
        measured_text_ = text();
        measured_font_ = font();
        measures_.fill(Measure{});
    }
    // Wrapped at a width the text stood on one line at, it stands on one line at any wider one.
    for (const Measure& m : measures_) {
        if (!m.valid || m.wrap != wrap) continue;
        if (m.line_width == line_width || (wrap && m.one_line && m.line_width <= line_width)) {
            return m;
        }
    }

    Measure& m = measures_[next_];
    next_ = (next_ + 1) % measures_.size();
    m = Measure{.wrap = wrap, .line_width = line_width, .valid = true};

    QString shown = text();
    for (QChar& c : shown) {
        if (c == u'\r') c = u' ';
        if (c == u'\n') c = QChar::LineSeparator;
    }
    QTextLayout layout(shown, font());
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setAlignment(Qt::AlignLeft);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);

    const qreal leading = QFontMetricsF(font()).leading();
    qreal height = -leading;
    qreal width = 0;
    int lines = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(line_width);
        height += leading;
        // Lines stand on whole pixels.
        height = std::ceil(height);
        line.setPosition(QPointF(0, height));
        height += line.ascent() + line.descent();
        width = std::max(width, line.naturalTextWidth());
        ++lines;
    }
    layout.endLayout();
    m.width = width;
    m.height = height;
    m.one_line = lines == 1 && !shown.contains(QChar::LineSeparator);
    return m;
}

// The rectangle QFontMetrics::boundingRect gives the text in a rectangle `width` wide.
QRect TextLabel::text_bounds(int width, int flags) const {
    const QRectF r(QRect(0, 0, width, kBoundsHeight));
    const bool wrap = (flags & Qt::TextWordWrap) != 0;
    const Measure& m = measure(wrap, wrap ? std::max<qreal>(0, r.width()) : kUnwrapped);
    const int tf = QStyle::visualAlignment(Qt::LeftToRight, Qt::Alignment(QFlag(flags)));
    qreal xoff = 0;
    qreal yoff = 0;
    if (tf & Qt::AlignBottom) {
        yoff = r.height() - m.height;
    } else if (tf & Qt::AlignVCenter) {
        yoff = (r.height() - m.height) / 2;
    }
    if (tf & Qt::AlignRight) {
        xoff = r.width() - m.width;
    } else if (tf & Qt::AlignHCenter) {
        xoff = (r.width() - m.width) / 2;
    }
    return QRectF(r.x() + xoff, r.y() + yoff, m.width, m.height).toAlignedRect();
}

// What QLabel measures a plain text at `width` (none: its natural size).
QSize TextLabel::size_for_width(int width) const {
    if (minimumWidth() > 0) width = std::max(width, minimumWidth());
    const QMargins margins = contentsMargins();
    const QSize contents_margin(margins.left() + margins.right(),
                                margins.top() + margins.bottom());
    int hextra = 2 * margin();
    int vextra = hextra;
    const QFontMetrics fm = fontMetrics();

    const Qt::LayoutDirection direction =
        text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    // QLabel keeps its word wrap and the expanded tabs among its alignment's flags.
    int flags_in = int(alignment()) | Qt::TextExpandTabs;
    if (wordWrap()) flags_in |= Qt::TextWordWrap;
    const int align = QStyle::visualAlignment(direction, Qt::Alignment(QFlag(flags_in)));
    int m = indent();
    if (m < 0 && frameWidth() != 0) m = fm.horizontalAdvance(u'x') - margin() * 2;
    if (m > 0) {
        if ((align & Qt::AlignLeft) || (align & Qt::AlignRight)) hextra += m;
        if ((align & Qt::AlignTop) || (align & Qt::AlignBottom)) vextra += m;
    }

    // Without centring, whose halves would round.
    const int flags = align & ~(Qt::AlignVCenter | Qt::AlignHCenter);
    const bool try_width = width < 0 && (align & Qt::TextWordWrap);
    if (try_width) {
        width = std::min(fm.averageCharWidth() * 80, maximumSize().width());
    } else if (width < 0) {
        width = 2000;
    }
    width -= hextra + contents_margin.width();
    QRect br = text_bounds(width, flags);
    if (try_width && br.height() < 4 * fm.lineSpacing() && br.width() > width / 2) {
        br = text_bounds(width / 2, flags);
    }
    if (try_width && br.height() < 2 * fm.lineSpacing() && br.width() > width / 4) {
        br = text_bounds(width / 4, flags);
    }
    const QSize contents(br.width() + hextra, br.height() + vextra);
    return (contents + contents_margin).expandedTo(minimumSize());
}

QSize TextLabel::sizeHint() const {
    if (!measured_here()) return QLabel::sizeHint();
    ensurePolished();
    return size_for_width(-1);
}

QSize TextLabel::minimumSizeHint() const {
    if (!measured_here()) return QLabel::minimumSizeHint();
    ensurePolished();
    const QSize hint = size_for_width(-1);
    // One line's height; the longest word's width when the text wraps.
    return QSize(size_for_width(0).width(),
                 std::min(size_for_width(QWIDGETSIZE_MAX).height(), hint.height()));
}

int TextLabel::heightForWidth(int width) const {
    if (!measured_here()) return QLabel::heightForWidth(width);
    return size_for_width(width).height();
}

}  // namespace korvane::gui::kit
