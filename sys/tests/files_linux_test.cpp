// Private files on Linux: the folder's mode, and a held file whose path may be changed under it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "files_platform.hpp"
#include "korvane/sys/files.hpp"
#include "signing_kit.hpp"
#include "sys_testing.hpp"

namespace fs = std::filesystem;
namespace sys = korvane::sys;
using korvane::testing::bytes;
using korvane::testing::read_all;
using korvane::testing::TempFolder;

// What open gives when O_NOFOLLOW meets a symbolic link as the last part of the path; the link
// test that both platforms share compares it with the code from NewFile::create.
const int kLinkRefused = ELOOP;

void expect_only_the_user_may_enter(const fs::path& folder) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type and the set-id and sticky bits, so the nine permission bits
    // must be exactly 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A link needs no special right here, so no reason to skip is given; a failure throws from
// create_symlink.
std::optional<std::string> make_link(const fs::path& link, const fs::path& target) {
    fs::create_symlink(target, link);
    return std::nullopt;
}

bool is_link(const fs::path& path) {
    return fs::is_symlink(path);
}

TEST(HeldFile, ThePathMustStillNameTheHeldFile) {
    TempFolder folder;
    const fs::path path = folder / "installer.msi";
    auto written = sys::NewFile::create(path).value();
    ASSERT_TRUE(written.write(bytes("signed")).has_value());
    const sys::FileId id = written.id();
    ASSERT_TRUE(written.close().has_value());

    auto held = sys::HeldFile::open(path).value();
    EXPECT_EQ(held.id(), id);
    EXPECT_TRUE(held.check_path(path).has_value());

    // The changes run in this order on one path, each from where the last left it: the renamed
    // file is removed to make room for the link, and the link is removed at the end.
    const struct {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"replaced by rename",
         [&] {
             std::ofstream(folder / "other") << "unsigned";
             fs::rename(folder / "other", path);
         }},
        {"replaced by a link to a copy",
         [&] {
             fs::remove(path);
             // The copy has the same bytes as the held file, so a check by content alone would not
             // notice the change.
             std::ofstream(folder / "copy") << "signed";
             fs::create_symlink(folder / "copy", path);
         }},
        {"removed", [&] { fs::remove(path); }},
    };
    for (const auto& c : changes) {
        c.change();
        auto checked = held.check_path(path);
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(checked.error().text(), "the file was replaced by another program") << c.name;
    }
    // The held handle still reads the file it opened.
    EXPECT_EQ(read_all(held), "signed");
}
