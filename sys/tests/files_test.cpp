// Private files, as both platforms make them; what differs between them is in
// files_linux_test.cpp and files_windows_test.cpp.

#include "korvane/sys/files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "files_platform.hpp"
#include "signing_kit.hpp"
#include "sys_testing.hpp"

namespace fs = std::filesystem;
namespace sys = korvane::sys;
using korvane::testing::bytes;
using korvane::testing::read_all;
using korvane::testing::TempFolder;

namespace {

// Gives the whole file byte for byte; one that cannot be opened gives an empty text, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(PrivateFolder, OnlyTheUserMayEnterAndItGoesWhenEmpty) {
    TempFolder parent;
    fs::path made;
    {
        auto folder = sys::PrivateFolder::create(parent.path(), "install-");
        ASSERT_TRUE(folder.has_value()) << folder.error().text();
        // Copied out, because the folder object goes at the end of this block and the path is
        // needed after that.
        made = folder->path();
        EXPECT_EQ(made.parent_path(), parent.path());
        EXPECT_TRUE(made.filename().string().starts_with("install-"));
        expect_only_the_user_may_enter(made);
    }
    EXPECT_FALSE(fs::exists(made));

    auto kept = sys::PrivateFolder::create(parent.path(), "install-");
    ASSERT_TRUE(kept.has_value());
    const fs::path left = kept->path();
    std::ofstream(left / "still-here") << "x";
    // The assignment ends the first folder's object while the file is still inside, so its cleanup
    // meets a folder that is not empty.
    kept = sys::PrivateFolder::create(parent.path(), "other-").value();
    EXPECT_TRUE(fs::exists(left / "still-here")) << "a folder that is not empty stays";
}

TEST(NewFile, WritesOverAnEarlierFile) {
    TempFolder folder;
    const fs::path path = folder / "Korvane-J2534-1.2.0.msi";
    // Longer than the new content, so bytes left over from it would show when the file is read
    // back.
    std::ofstream(path) << "an earlier, longer, interrupted download";
    sys::FileId id;
    {
        auto file = sys::NewFile::create(path);
        ASSERT_TRUE(file.has_value()) << file.error().text();
        ASSERT_TRUE(file->write(bytes("new")).has_value());
        // Taken while the file is still open; the file opened later by its path must carry the
        // same id.
        id = file->id();
        ASSERT_TRUE(file->close().has_value());
    }
    auto held = sys::HeldFile::open(path);
    ASSERT_TRUE(held.has_value()) << held.error().text();
    EXPECT_EQ(held->id(), id);
    EXPECT_EQ(read_all(*held), "new");
}

TEST(NewFile, ALinkIsRefusedNotFollowed) {
    TempFolder folder;
    const fs::path target = folder / "target";
    std::ofstream(target) << "not to be touched";
    const fs::path link = folder / "link.msi";
    // An empty result means the link is there; otherwise it holds the reason why this system or
    // account cannot make one.
    if (auto reason = make_link(link, target)) GTEST_SKIP() << *reason;

    auto refused = sys::NewFile::create(link);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, kLinkRefused);
    EXPECT_FALSE(sys::HeldFile::open(link).has_value());
    EXPECT_EQ(read_file(target), "not to be touched");
    EXPECT_TRUE(is_link(link)) << "the link went";

    // The link leads to the very file that is held, so an id looked up through the link would
    // match; the check has to look at the link itself.
    auto held = sys::HeldFile::open(target).value();
    auto checked = held.check_path(link);
    ASSERT_FALSE(checked.has_value()) << "a link to the held file is not the held file";
    EXPECT_EQ(checked.error().text(), "the file was replaced by another program");
}
