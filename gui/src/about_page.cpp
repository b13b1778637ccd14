#include "about_page.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/elements.hpp"
#include "kit/group_box.hpp"

namespace korvane::gui {

namespace {

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

AboutPage::AboutPage(Content content, QWidget* parent)
    : QWidget(parent), content_(std::move(content)) {
    setObjectName(QStringLiteral("about-page"));
    QVBoxLayout* page = kit::page_layout(this);
    const QColor secondary = brand::secondary_text();

    QWidget* header = kit::column(this);
    QLabel* mark = brand::image_label(brand::wordmark(), QSizeF(164.5, 24), header);
    mark->setObjectName(QStringLiteral("wordmark"));
    header->layout()->addWidget(mark);
    auto* name_row = new QWidget(header);
    auto* row = new QHBoxLayout(name_row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(brand::rem(0.5));
    QLabel* name = brand::product_name(brand::rem(1.25), name_row);
    name->setObjectName(QStringLiteral("about-name"));
    auto* version = kit::small_text(text(content_.app_version), secondary, name_row);
    version->setObjectName(QStringLiteral("about-version"));
    version->setWordWrap(false);
    row->addWidget(name, 0, Qt::AlignBaseline);
    row->addWidget(version, 0, Qt::AlignBaseline);
    row->addStretch(1);
    header->layout()->addWidget(name_row);
    page->addWidget(header);

    device_ = new kit::GroupBox(QStringLiteral("Device"), this);
    device_->setObjectName(QStringLiteral("about-device"));
    page->addWidget(device_);

    QWidget* support = kit::column();
    auto* email = kit::labelled_value(QStringLiteral("Email:"), text(content_.support_email),
                                      secondary, support);
    email->setObjectName(QStringLiteral("about-email"));
    support->layout()->addWidget(email);
    support->layout()->addWidget(kit::small_text(
        QStringLiteral("Include the device's ID above, and the app and firmware versions."),
        secondary, support));
    page->addWidget(kit::titled_section(QStringLiteral("Support"), support, this));

    auto* copyright = kit::small_text(text(content_.copyright), secondary, this);
    copyright->setObjectName(QStringLiteral("about-copyright"));
    page->addWidget(copyright);
    refresh();
}

void AboutPage::refresh() {
    std::optional<app::AboutDevice> device =
        content_.device ? content_.device() : std::optional<app::AboutDevice>();
    if (drawn_ && device == shown_) return;
    drawn_ = true;
    shown_ = device;
    const QColor secondary = brand::secondary_text();
    QWidget* content = kit::column();
    if (!device) {
        content->layout()->addWidget(kit::small_text(QStringLiteral("Not connected"), secondary));
    } else {
        const std::pair<const char*, const std::string*> rows[] = {
            {"Firmware:", &device->firmware},
            {"Hardware:", &device->hardware},
            {"ID:", &device->id},
        };
        for (const auto& [label, value] : rows) {
            content->layout()->addWidget(
                kit::labelled_value(QString::fromUtf8(label), text(*value), secondary));
        }
    }
    device_->set_content(content);
}

}  // namespace korvane::gui
