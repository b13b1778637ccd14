#pragma once
// The one release-notes dialog, for firmware, driver and application releases: the title, the
// notes as Markdown in a body at most 300 pixels high, and, only when it offers a download, the
// buttons "Later" and the link's. Opened with open(), never awaited. The notes are read into the
// body when the dialog is first shown, and long notes are cut (kit::shown_markdown).

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

#include "korvane/app/app_update.hpp"

class QPushButton;

namespace korvane::gui {

namespace kit {
class MarkdownView;
}

// Receives an address the dialog would open; the default hands https addresses to the system.
using LinkOpener = std::function<void(const std::string& href)>;
LinkOpener default_link_opener();

class ReleaseNotesDialog : public QDialog {
    Q_OBJECT
  public:
    ReleaseNotesDialog(const app::ReleaseNotes& notes, LinkOpener open_link, QWidget* parent);

    kit::MarkdownView* text() const { return text_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void fit_body();
    kit::MarkdownView* text_ = nullptr;
    QWidget* body_ = nullptr;
    std::optional<QString> notes_;  // until the dialog is first shown
};

// Opens the dialog over `parent`'s window, closing one that is open there.
ReleaseNotesDialog* open_release_notes(QWidget* parent, const app::ReleaseNotes& notes,
                                       LinkOpener open_link = default_link_opener());

// The "What's New" button with the caller's element id: a click opens the dialog with the title
// and the notes, without a link, as often as it is clicked.
QPushButton* whats_new_section(const QString& id, const QString& title, const QString& notes,
                               QWidget* parent = nullptr);

}  // namespace korvane::gui
