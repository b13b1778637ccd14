#pragma once
// The pieces the pages' plain views share: the colour role of a text, a button, a release's
// "What's New" button, and the percentage beside a progress bar.

#include <cstdint>
#include <string>

namespace korvane::app {

// The colour roles of the active theme a text is shown in.
enum class Tone : std::uint8_t { Normal, Success, Muted, Warning, Danger };

struct ButtonView {
    std::string id;
    std::string label;
    bool operator==(const ButtonView&) const = default;
};

// The "What's New" button of a release (`whats_new_section`).
struct NotesView {
    std::string id;     // driver-notes, firmware-notes
    std::string title;  // the dialog's title
    std::string notes;  // Markdown
    bool operator==(const NotesView&) const = default;
};

// The fraction as a whole percentage: "0%" ... "100%".
std::string percent_text(float fraction);

}  // namespace korvane::app
