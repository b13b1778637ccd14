#pragma once
// What the application's tests need of the system on Linux and Windows alike: the environment,
// and the user's known folders pointed at a folder of their own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvane::testing {

void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

// Points the user's roaming application-data folder at `roaming`, and the local one at `local`
// when given, until it is destroyed. On Linux through $XDG_CONFIG_HOME and $XDG_DATA_HOME. On
// Windows through the user's shell-folder entries in the registry, which every process of the
// user sees: there it is meant for the tests' own wine prefix, one test process at a time holds
// it (the others wait), and the folders are made, as the system's always exist.
class UserFolders {
  public:
    explicit UserFolders(const std::filesystem::path& roaming,
                         const std::optional<std::filesystem::path>& local = std::nullopt);
    ~UserFolders();
    UserFolders(const UserFolders&) = delete;
    UserFolders& operator=(const UserFolders&) = delete;

  private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace korvane::testing
