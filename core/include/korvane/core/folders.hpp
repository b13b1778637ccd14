#pragma once
// The user's known folders and the program's temporary folder.
//
// On Windows these are the known folders RoamingAppData and LocalAppData and the system's
// temporary folder. On Linux the same roles are played by the XDG base directories:
// RoamingAppData is $XDG_CONFIG_HOME (or ~/.config), LocalAppData is $XDG_DATA_HOME (or
// ~/.local/share), and the temporary folder is a private directory made once per process under
// $TMPDIR (or /tmp).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::folders {

// The user's roaming application-data folder; none when it cannot be obtained (on Linux: neither
// an absolute $XDG_CONFIG_HOME nor a home folder). Nothing is created.
std::optional<std::filesystem::path> roaming_app_data();

// The user's local (per-machine) application-data folder; none when it cannot be obtained.
std::optional<std::filesystem::path> local_app_data();

struct FolderError {
    std::string detail;  // the system's text of the failure

    // "Could not create the temporary folder: {detail}"
    std::string text() const;
};

// The program's temporary folder. On Linux it is made on the first call (mode 0700, with mkdtemp)
// and the same folder is returned for the rest of the process; it is removed at exit when it is
// empty by then.
std::expected<std::filesystem::path, FolderError> temp_dir();
// Removes the program's temporary folder now, when it is empty, rather than at exit; the next
// temp_dir() makes a new one. For a user of the folder that is done with it, while no other use
// of it is starting. On Windows, where the folder is the system's, it does nothing.
void release_temp_dir();

struct FileError {
    std::string message;  // the system's text of the failure
    std::string text() const { return message; }
};

// Replaces the file at `path` with `bytes`, whole: they are written to a new file in the same
// folder, flushed to the disk and renamed over `path`. An interrupted or failed write leaves the
// old file as it was and no new file behind. The folder must exist. A link at `path` is followed
// (through further links): the file it names is replaced, beside itself, and the link is kept; on
// Windows a link that names no file is refused. The new file has the permissions of the file it
// replaces (on Windows its access rights).
std::expected<void, FileError> replace_file(const std::filesystem::path& path,
                                            std::string_view bytes);

}  // namespace korvane::folders
