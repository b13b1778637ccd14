/*
 * Wraps the Fusion style in a proxy that answers requests for the two toolbar extension icons with
 * a placeholder and passes the others on. The placeholder is an icon engine whose drawing and
 * measuring calls go through one accessor, which fetches the real icon on first use and keeps it.
 */
#include "style.hpp"

#include <QIconEngine>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>

#include <optional>

namespace korvane::gui::kit {

namespace {

// A style's icon, asked of the style when it is first drawn or measured.
class DeferredIcon final : public QIconEngine {
  public:
    DeferredIcon(QPointer<QStyle> style, QStyle::StandardPixmap which)
        : style_(std::move(style)), which_(which) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        return icon().pixmap(size, scale, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return icon().availableSizes(mode, state);
    }
    // The style's icons are never empty; asking does not read one.
    bool isNull() override { return made_ ? made_->isNull() : style_.isNull(); }
    QString key() const override { return QStringLiteral("korvane.deferred"); }
    QIconEngine* clone() const override { return new DeferredIcon(*this); }

  private:
    // The optional tells "not asked yet" from "asked, and got an empty icon", so the style is
    // asked at most once per engine. If the style is gone by then, an empty icon is kept; a clone
    // copies whatever has been fetched.
    QIcon& icon() {
        if (!made_) made_ = style_ ? style_->standardIcon(which_) : QIcon();
        return *made_;
    }

    QPointer<QStyle> style_;
    QStyle::StandardPixmap which_;
    std::optional<QIcon> made_;
};

class ProgramStyle final : public QProxyStyle {
  public:
    explicit ProgramStyle(QStyle* base) : QProxyStyle(base) {}

    QIcon standardIcon(StandardPixmap which, const QStyleOption* option,
                       const QWidget* widget) const override {
        if (which == SP_ToolBarHorizontalExtensionButton ||
            which == SP_ToolBarVerticalExtensionButton) {
            // The engine is given the base style, not this proxy: asking the proxy would return
            // another deferred icon, whose first use would ask again without end. The guarded
            // pointer lets an icon outlive the style.
            return QIcon(new DeferredIcon(QPointer<QStyle>(baseStyle()), which));
        }
        return QProxyStyle::standardIcon(which, option, widget);
    }
};

}  // namespace

QStyle* program_style() {
    // The proxy takes ownership of the Fusion style it wraps.
    return new ProgramStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

}  // namespace korvane::gui::kit
