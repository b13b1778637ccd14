#pragma once
// What the private-files tests do differently on each platform (files_linux_test.cpp,
// files_windows_test.cpp).

#include <filesystem>
#include <optional>
#include <string>

// The error code of a link refused where a private file is created or held.
extern const int kLinkRefused;

// Checks that nobody but the user (and on Windows the system) may enter the folder.
void expect_only_the_user_may_enter(const std::filesystem::path& folder);

// Makes `link` a link to `target`; the reason why none can be made here, to skip with.
std::optional<std::string> make_link(const std::filesystem::path& link,
                                     const std::filesystem::path& target);

bool is_link(const std::filesystem::path& path);
