#include "korvane/sys/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "signing_kit.hpp"

namespace fs = std::filesystem;
namespace sys = korvane::sys;
using korvane::testing::TempFolder;

namespace {

std::string read_all(sys::HeldFile& file) {
    std::string out;
    std::uint8_t buffer[7];
    for (;;) {
        auto n = file.read(buffer);
        EXPECT_TRUE(n.has_value());
        if (!n || *n == 0) return out;
        out.append(reinterpret_cast<const char*>(buffer), *n);
    }
}

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

TEST(PrivateFolder, OnlyTheUserMayEnterAndItGoesWhenEmpty) {
    TempFolder parent;
    fs::path made;
    {
        auto folder = sys::PrivateFolder::create(parent.path(), "install-");
        ASSERT_TRUE(folder.has_value()) << folder.error().text();
        made = folder->path();
        EXPECT_EQ(made.parent_path(), parent.path());
        EXPECT_TRUE(made.filename().string().starts_with("install-"));
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_FALSE(fs::exists(made));

    auto kept = sys::PrivateFolder::create(parent.path(), "install-");
    ASSERT_TRUE(kept.has_value());
    const fs::path left = kept->path();
    std::ofstream(left / "still-here") << "x";
    kept = sys::PrivateFolder::create(parent.path(), "other-").value();
    EXPECT_TRUE(fs::exists(left / "still-here")) << "a folder that is not empty stays";
}

TEST(NewFile, WritesReplacesAndRefusesLinks) {
    TempFolder folder;
    const fs::path path = folder / "Korvane-J2534-1.2.0.msi";
    std::ofstream(path) << "an earlier, longer, interrupted download";
    {
        auto file = sys::NewFile::create(path);
        ASSERT_TRUE(file.has_value()) << file.error().text();
        ASSERT_TRUE(file->write(bytes("new")).has_value());
        ASSERT_TRUE(file->close().has_value());
    }
    auto held = sys::HeldFile::open(path);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(read_all(*held), "new");

    const fs::path target = folder / "target";
    std::ofstream(target) << "not to be touched";
    const fs::path link = folder / "link.msi";
    fs::create_symlink(target, link);
    auto refused = sys::NewFile::create(link);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ELOOP);
    EXPECT_FALSE(sys::HeldFile::open(link).has_value());
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not to be touched");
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
