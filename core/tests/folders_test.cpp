/*
 * Checks the per-user folder lookups on a POSIX system by changing the environment and comparing
 * the paths that come back. ScopedEnv sets or unsets one variable and puts the earlier state back
 * when it leaves scope, so a changed HOME or TMPDIR does not reach the next test. The two XDG
 * tests share one table of values, run against whichever folder function they pass in. The
 * temporary folder test works on the real disk, under a parent folder it makes itself.
 */
#include "korvane/core/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace folders = korvane::folders;

namespace {

// Sets (or, with nullopt, unsets) environment variables for one test and restores them after.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Not copied: the string must outlive this object, as the literals passed here do.
    const char* name_;
    std::optional<std::string> old_;
};

struct Case {
    std::optional<std::string> xdg;  // the XDG variable's value, nullopt: unset
    std::string expected;
};

void expect_base_dir(const char* variable, std::optional<std::filesystem::path> (*folder)(),
                     const std::string& fallback) {
    ScopedEnv home("HOME", "/home/tester");
    const std::vector<Case> cases = {
        {"/srv/config", "/srv/config"},
        {std::nullopt, "/home/tester/" + fallback},
        {"", "/home/tester/" + fallback},
        {"relative/dir", "/home/tester/" + fallback},  // relative paths are ignored
    };
    for (const Case& c : cases) {
        // Made anew for each row and undone at the end of it, so no row sees the value of the one
        // before.
        ScopedEnv xdg(variable, c.xdg);
        auto dir = folder();
        ASSERT_TRUE(dir.has_value()) << c.xdg.value_or("(unset)");
        EXPECT_EQ(dir->string(), c.expected) << c.xdg.value_or("(unset)");
    }
}

TEST(Folders, RoamingAppDataIsTheXdgConfigFolder) {
    expect_base_dir("XDG_CONFIG_HOME", folders::roaming_app_data, ".config");
}

TEST(Folders, LocalAppDataIsTheXdgDataFolder) {
    expect_base_dir("XDG_DATA_HOME", folders::local_app_data, ".local/share");
}

TEST(Folders, WithoutHomeTheAccountsHomeFolderIsUsed) {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    auto dir = folders::roaming_app_data();
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->is_absolute());
    EXPECT_EQ(dir->filename(), ".config");
}

TEST(Folders, TemporaryFolderIsPrivateAndMadeOncePerProcess) {
    auto parent = std::filesystem::temp_directory_path() / "folders-test-XXXXXX";
    std::string pattern = parent.string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp has written the real name over the X's, so pattern now names the folder and can
    // serve as TMPDIR.
    ScopedEnv tmpdir("TMPDIR", pattern);

    auto first = folders::temp_dir();
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(first->parent_path(), std::filesystem::path(pattern));
    EXPECT_TRUE(first->filename().string().starts_with("korvane-"));
    struct stat st {};
    ASSERT_EQ(::stat(first->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits; 0700 leaves access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto second = folders::temp_dir();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);

    std::filesystem::remove_all(pattern);
}

}  // namespace
