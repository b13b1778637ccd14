// Private files on Windows: the private folder's rights, links refused, and the held file that
// others may only read.

#include <gtest/gtest.h>

#include "korvane/sys/files.hpp"
#include "signing_kit.hpp"
#include "windows_host.hpp"
// After windows.h, whose types they use.
#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <functional>
#include <map>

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

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::wstring sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return L"?";
    std::wstring out = text;
    LocalFree(text);
    return out;
}

std::wstring user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    std::vector<std::uint8_t> buffer(256);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
    CloseHandle(token);
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// Who may enter the folder, and with what rights; an entry that allows nothing is named apart.
std::map<std::wstring, ACCESS_MASK> allowed(const fs::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    std::map<std::wstring, ACCESS_MASK> out;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        out[L"(unreadable)"] = 0;
        return out;
    }
    if (dacl == nullptr) out[L"(no list: everybody)"] = GENERIC_ALL;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            out[sid_text(&ace->SidStart)] |= ace->Mask;
        } else {
            out[L"(an entry of type " + std::to_wstring(header->AceType) + L")"] = 0;
        }
    }
    LocalFree(descriptor);
    return out;
}

// Makes `link` a link to `target` where the system allows it; a reason to skip otherwise.
std::optional<std::string> make_link(const fs::path& link, const fs::path& target) {
    const bool made = CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (made && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return std::nullopt;
    }
    if (korvane::testing::under_wine()) {
        return "wine makes no links (CreateSymbolicLinkW makes nothing), and it shows a link of "
               "the host's file system as the file it names, with no reparse point to refuse";
    }
    return "this account may not make links (developer mode is off)";
}

}  // namespace

TEST(PrivateFolder, OnlyTheUserAndTheSystemMayEnterAndItGoesWhenEmpty) {
    TempFolder parent;
    fs::path made;
    {
        auto folder = sys::PrivateFolder::create(parent.path(), "install-");
        ASSERT_TRUE(folder.has_value()) << folder.error().text();
        made = folder->path();
        EXPECT_EQ(made.parent_path(), parent.path());
        EXPECT_TRUE(made.filename().string().starts_with("install-"));
        EXPECT_EQ(allowed(made),
                  (std::map<std::wstring, ACCESS_MASK>{{user_sid(), FILE_ALL_ACCESS},
                                                       {L"S-1-5-18", FILE_ALL_ACCESS}}))
            << "the folder lets in more than the user and the system";
    }
    EXPECT_FALSE(fs::exists(made));

    auto kept = sys::PrivateFolder::create(parent.path(), "install-");
    ASSERT_TRUE(kept.has_value());
    const fs::path left = kept->path();
    std::ofstream(left / "still-here") << "x";
    kept = sys::PrivateFolder::create(parent.path(), "other-").value();
    EXPECT_TRUE(fs::exists(left / "still-here")) << "a folder that is not empty stays";
}

TEST(NewFile, WritesOverAnEarlierFile) {
    TempFolder folder;
    const fs::path path = folder / "Korvane-J2534-1.2.0.msi";
    std::ofstream(path) << "an earlier, longer, interrupted download";
    auto file = sys::NewFile::create(path);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_TRUE(file->write(bytes("new")).has_value());
    const sys::FileId id = file->id();
    ASSERT_TRUE(file->close().has_value());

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
    if (auto reason = make_link(link, target)) GTEST_SKIP() << *reason;

    auto refused = sys::NewFile::create(link);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ERROR_CANT_ACCESS_FILE);
    EXPECT_FALSE(sys::HeldFile::open(link).has_value());
    EXPECT_EQ(read_file(target), "not to be touched");
    EXPECT_TRUE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) << "the link went";

    auto held = sys::HeldFile::open(target).value();
    auto checked = held.check_path(link);
    ASSERT_FALSE(checked.has_value()) << "a link to the held file is not the held file";
    EXPECT_EQ(checked.error().text(), "the file was replaced by another program");
}

// While it is held, nobody may change, remove or replace the file: its path names it throughout.
TEST(HeldFile, OthersMayOnlyReadItWhileHeld) {
    TempFolder folder;
    const fs::path path = folder / "installer.msi";
    auto written = sys::NewFile::create(path).value();
    ASSERT_TRUE(written.write(bytes("signed")).has_value());
    ASSERT_TRUE(written.close().has_value());
    std::ofstream(folder / "other") << "unsigned";

    auto held = sys::HeldFile::open(path).value();
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "another reader is let in";
    CloseHandle(reader);

    // Each change gives the system's error, or 0 when it was made.
    auto error_of = [](bool done) { return done ? DWORD{0} : GetLastError(); };
    const struct {
        const char* name;
        std::function<DWORD()> change;
        DWORD error;
    } changes[] = {
        {"opened for writing",
         [&] {
             HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
             const DWORD error = error_of(h != INVALID_HANDLE_VALUE);
             if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
             return error;
         },
         ERROR_SHARING_VIOLATION},
        {"removed", [&] { return error_of(DeleteFileW(path.c_str())); }, ERROR_SHARING_VIOLATION},
        {"replaced by rename",
         [&] {
             return error_of(
                 MoveFileExW((folder / "other").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
         },
         ERROR_ACCESS_DENIED},
        {"renamed away",
         [&] { return error_of(MoveFileExW(path.c_str(), (folder / "moved").c_str(), 0)); },
         ERROR_SHARING_VIOLATION},
    };
    for (const auto& c : changes) {
        EXPECT_EQ(c.change(), c.error) << c.name;
        EXPECT_TRUE(held.check_path(path).has_value()) << c.name;
    }
    EXPECT_EQ(read_all(held), "signed");

    for (const fs::path& other : {folder / "other", folder / "missing"}) {
        auto checked = held.check_path(other);
        ASSERT_FALSE(checked.has_value()) << other;
        EXPECT_EQ(checked.error().text(), "the file was replaced by another program");
    }
}
