#include "about_page.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/elements.hpp"
#include "kit/group_box.hpp"

namespace korvane::gui {

// The parameter is moved from here, so the body has to read content_ and not content.
AboutPage::AboutPage(Content content, QWidget* parent)
    : QWidget(parent), content_(std::move(content)), keeper_(this) {
    setObjectName(QStringLiteral("about-page"));
    QVBoxLayout* page = kit::page_layout(this);
    const QColor secondary = brand::secondary_text();

    QWidget* header = kit::column(0.5, this);
    QLabel* mark = brand::image_label(brand::wordmark(), QSizeF(164.5, 24), header);
    mark->setObjectName(QStringLiteral("wordmark"));
    header->layout()->addWidget(mark);
    auto* name_row = new QWidget(header);
    QHBoxLayout* row = kit::row_layout(name_row);
    QLabel* name = brand::product_name(brand::rem(1.25), name_row);
    name->setObjectName(QStringLiteral("about-name"));
    auto* version = kit::small_text(kit::qtext(content_.app_version), secondary, name_row);
    version->setObjectName(QStringLiteral("about-version"));
    version->setWordWrap(false);
    row->addWidget(name, 0, Qt::AlignBaseline);
    row->addWidget(version, 0, Qt::AlignBaseline);
    row->addStretch(1);
    header->layout()->addWidget(name_row);
    page->addWidget(header);

    // The device's rows, or "Not connected".
    device_ = new kit::GroupBox(QStringLiteral("Device"), this);
    device_->setObjectName(QStringLiteral("about-device"));
    QWidget* rows = kit::column();
    not_connected_ = kit::small_text(QStringLiteral("Not connected"), secondary, rows);
    rows->layout()->addWidget(not_connected_);
    const char* labels[] = {"Firmware:", "Hardware:", "ID:"};
    // labels, rows_ and the values in refresh() are matched by index: firmware, hardware, ID. A
    // new row needs all three changed together.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        rows_[i] = kit::labelled_value(QString::fromLatin1(labels[i]), QString(), secondary, rows);
        rows->layout()->addWidget(rows_[i]);
    }
    device_->set_content(rows);
    page->addWidget(device_);

    QWidget* support = kit::column();
    auto* email = kit::labelled_value(QStringLiteral("Email:"), kit::qtext(content_.support_email),
                                      secondary, support);
    email->setObjectName(QStringLiteral("about-email"));
    support->layout()->addWidget(email);
    support->layout()->addWidget(kit::small_text(
        QStringLiteral("Include the device's ID above, and the app and firmware versions."),
        secondary, support));
    page->addWidget(kit::titled_section(QStringLiteral("Support"), support, this));

    auto* copyright = kit::small_text(kit::qtext(content_.copyright), secondary, this);
    copyright->setObjectName(QStringLiteral("about-copyright"));
    page->addWidget(copyright);
    page->addStretch(1);
    // Comes last because refresh() uses not_connected_ and every entry of rows_, which are null
    // until built above.
    refresh();
}

void AboutPage::refresh() {
    // Calling an empty std::function throws, so a page without a callback counts as one without a
    // device.
    const std::optional<app::AboutDevice> device =
        content_.device ? content_.device() : std::optional<app::AboutDevice>();
    keeper_.set_visible(not_connected_, !device.has_value());
    // These point into `device`, which outlives the loop below. Null means that the row has
    // nothing to show and is hidden.
    const std::string* values[] = {nullptr, nullptr, nullptr};
    if (device) {
        values[0] = &device->firmware;
        values[1] = &device->hardware;
        values[2] = &device->id;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        keeper_.set_visible(rows_[i], values[i] != nullptr);
        if (values[i] != nullptr) kit::set_text(rows_[i]->value(), kit::qtext(*values[i]));
    }
    keeper_.restore();
}

}  // namespace korvane::gui
