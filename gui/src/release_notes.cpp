/*
 * Builds a window-modal dialog that shows a title, Markdown notes and, if the notes carry a link,
 * a two-button footer. The constructor lays out the widgets but only stores the notes; the first
 * show event renders them, and each show or resize fits the text height again. Addresses from the
 * text and from the footer go through the same LinkOpener. Opening a dialog first closes one
 * already open on the same window.
 */
#include "release_notes.hpp"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "brand.hpp"
#include "kit/build.hpp"
#include "kit/markdown_view.hpp"
#include "korvane/app/shell_views.hpp"

namespace korvane::gui {

namespace {
constexpr int kBodyMaxHeight = 300;
// Also the key by which open_release_notes finds an open dialog, so the constructor must set
// exactly this name.
const char* const kDialogName = "release-notes-dialog";
}  // namespace

// Addresses that are not https are dropped without a message.
LinkOpener default_link_opener() {
    return [](const std::string& href) {
        if (app::is_https_url(href)) {
            QDesktopServices::openUrl(QUrl(QString::fromStdString(href), QUrl::StrictMode));
        }
    };
}

ReleaseNotesDialog::ReleaseNotesDialog(const app::ReleaseNotes& notes, LinkOpener open_link,
                                       QWidget* parent)
    : QDialog(parent) {
    setObjectName(QString::fromLatin1(kDialogName));
    // close() also schedules deletion, so a pointer to the dialog must not be kept past its
    // closing.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(notes.title));
    setMinimumWidth(brand::rem(28));

    auto* layout = new QVBoxLayout(this);
    const int pad = brand::rem(1);
    layout->setContentsMargins(pad, pad, pad, pad);
    layout->setSpacing(brand::rem(0.75));

    body_ = new QWidget(this);
    body_->setObjectName(QStringLiteral("release-notes"));
    body_->setMaximumHeight(kBodyMaxHeight);
    auto* body_layout = kit::column_layout(body_, 0);
    text_ = new kit::MarkdownView(body_);
    text_->setObjectName(QStringLiteral("release-notes-text"));
    text_->set_link_handler([open_link](const QUrl& url) {
        open_link(url.toString(QUrl::FullyEncoded).toStdString());
    });
    notes_ = kit::markdown_prefix_from_utf8(notes.notes);
    body_layout->addWidget(text_);
    layout->addWidget(body_);

    if (notes.link) {
        auto* footer = new QHBoxLayout;
        footer->setSpacing(brand::rem(0.5));
        footer->addStretch(1);
        auto* later = new QPushButton(QStringLiteral("Later"), this);
        later->setObjectName(QStringLiteral("release-notes-later"));
        connect(later, &QPushButton::clicked, this, &QDialog::close);
        auto* link = new QPushButton(QString::fromStdString(notes.link->caption), this);
        link->setObjectName(QStringLiteral("release-notes-link"));
        link->setProperty("variant", "primary");
        link->setDefault(true);
        // The address is copied because `notes` is the caller's and may be gone by the time of the
        // click.
        connect(link, &QPushButton::clicked, this, [this, open_link, href = notes.link->href] {
            open_link(href);
            close();
        });
        footer->addWidget(later);
        footer->addWidget(link);
        layout->addLayout(footer);
    }
}

// Clamps the content height between rem(2) and the maximum: content of 500 pixels gives 300, and
// nearly empty notes still get rem(2).
void ReleaseNotesDialog::fit_body() {
    text_->setFixedHeight(
        std::min(kBodyMaxHeight, std::max(brand::rem(2), text_->content_height(kBodyMaxHeight))));
}

// A new width wraps the text differently, so its height is measured again.
void ReleaseNotesDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    fit_body();
}

void ReleaseNotesDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The text is laid out once, at the width the view has now it is shown.
    if (notes_) {
        text_->set_markdown(*notes_);
        // Emptied so that a later show only fits the height.
        notes_.reset();
    }
    fit_body();
    // Comes after fit_body, since the size hint depends on the height fixed there.
    adjustSize();
}

ReleaseNotesDialog* open_release_notes(QWidget* parent, const app::ReleaseNotes& notes,
                                       LinkOpener open_link) {
    // Dialogs are parented to the top-level window, not to `parent`, which is why a search of
    // direct children finds them.
    QWidget* window = parent != nullptr ? parent->window() : nullptr;
    if (window != nullptr) {
        for (auto* open : window->findChildren<ReleaseNotesDialog*>(
                 QString::fromLatin1(kDialogName), Qt::FindDirectChildrenOnly)) {
            open->close();
        }
    }
    auto* dialog = new ReleaseNotesDialog(notes, std::move(open_link), window);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    return dialog;
}

QPushButton* whats_new_section(const QString& id, const QString& title, const QString& notes,
                               QWidget* parent) {
    auto* button = new QPushButton(QStringLiteral("What's New"), parent);
    button->setObjectName(id);
    button->setProperty("variant", "secondary");
    QObject::connect(button, &QPushButton::clicked, button, [button, title, notes] {
        open_release_notes(
            button, app::ReleaseNotes{.title = title.toStdString(),
                                      .notes = kit::markdown_prefix(notes).toUtf8().toStdString(),
                                      .link = std::nullopt});
    });
    return button;
}

}  // namespace korvane::gui
