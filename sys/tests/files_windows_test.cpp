// Private files on Windows: the private folder's rights, links, and the held file that others may
// only read.

#include <gtest/gtest.h>

#include "files_platform.hpp"
#include "korvane/sys/files.hpp"
#include "signing_kit.hpp"
#include "sys_testing.hpp"
#include "windows_host.hpp"
// After windows.h, whose types they use.
#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <functional>
#include <map>

namespace fs = std::filesystem;
namespace sys = korvane::sys;
using korvane::testing::bytes;
using korvane::testing::read_all;
using korvane::testing::TempFolder;

namespace {

// The system allocates the text, so it is copied and then given back with LocalFree. A SID that
// cannot be converted becomes "?", which keeps its entry in the map and makes the comparison fail.
std::wstring sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return L"?";
    std::wstring out = text;
    LocalFree(text);
    return out;
}

// Who may enter the folder, and with what rights; an entry that allows nothing is named apart.
std::map<std::wstring, ACCESS_MASK> allowed(const fs::path& path) {
    // The descriptor owns the memory and the list points into it, so it is freed only after the
    // loop has read the last entry.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    std::map<std::wstring, ACCESS_MASK> out;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        out[L"(unreadable)"] = 0;
        return out;
    }
    // A missing list lets everybody in, unlike an empty one, which lets in nobody; it gets an
    // entry of its own so that the two do not look alike.
    if (dacl == nullptr) out[L"(no list: everybody)"] = GENERIC_ALL;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            // The SID is stored inside the entry and begins at SidStart, so the address of that
            // field is the SID. Several entries for one SID are merged: masks 1 and 2 give 3.
            out[sid_text(&ace->SidStart)] |= ace->Mask;
        } else {
            out[L"(an entry of type " + std::to_wstring(header->AceType) + L")"] = 0;
        }
    }
    LocalFree(descriptor);
    return out;
}

}  // namespace

// The error code that the shared link test expects from NewFile::create on this platform.
const int kLinkRefused = ERROR_CANT_ACCESS_FILE;

// Its own rights, nothing inherited: were the parent's passed on, they would be listed too.
void expect_only_the_user_may_enter(const fs::path& folder) {
    // The maps are compared whole, so a missing entry or a narrower right fails just as an extra
    // entry does. S-1-5-18 is the system account.
    EXPECT_EQ(allowed(folder),
              (std::map<std::wstring, ACCESS_MASK>{{korvane::testing::user_sid(), FILE_ALL_ACCESS},
                                                   {L"S-1-5-18", FILE_ALL_ACCESS}}))
        << "the folder lets in more than the user and the system";
}

std::optional<std::string> make_link(const fs::path& link, const fs::path& target) {
    // The result of the call is not used: what counts is whether a link is there afterwards, which
    // is_link finds out. The flag lets an account without the link privilege make one in developer
    // mode.
    CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    if (is_link(link)) return std::nullopt;
    if (korvane::testing::under_wine()) {
        return "wine makes no links (CreateSymbolicLinkW makes nothing), and it shows a link of "
               "the host's file system as the file it names, with no reparse point to refuse";
    }
    return "this account may not make links (developer mode is off)";
}

bool is_link(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // The failure value has all bits set, the reparse bit among them, so it must be ruled out
    // first or a missing path would count as a link.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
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
    // This reader shares the file for reading only, so it would also be turned away if the held
    // handle had write access.
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "another reader is let in";
    // Closed before the changes are tried, as its own share mode would refuse writing and removal
    // too and hide whether the held file does.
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
             // The error is taken before the handle is closed, because a later call may overwrite
             // it.
             const DWORD error = error_of(h != INVALID_HANDLE_VALUE);
             if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
             return error;
         },
         ERROR_SHARING_VIOLATION},
        {"removed", [&] { return error_of(DeleteFileW(path.c_str())); }, ERROR_SHARING_VIOLATION},
        {"replaced by rename",
         [&] {
             // Replacing the held file is refused as access denied, where removing it or renaming
             // it away is a sharing violation.
             return error_of(
                 MoveFileExW((folder / "other").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
         },
         ERROR_ACCESS_DENIED},
        {"renamed away",
         [&] { return error_of(MoveFileExW(path.c_str(), (folder / "moved").c_str(), 0)); },
         ERROR_SHARING_VIOLATION},
    };
    // As each change is refused, the next one starts from the same two files, and the path must
    // pass the check after each attempt.
    for (const auto& c : changes) {
        EXPECT_EQ(c.change(), c.error) << c.name;
        EXPECT_TRUE(held.check_path(path).has_value()) << c.name;
    }
    EXPECT_EQ(read_all(held), "signed");

    // One path names a different file and the other names nothing; both give the same error.
    for (const fs::path& other : {folder / "other", folder / "missing"}) {
        auto checked = held.check_path(other);
        ASSERT_FALSE(checked.has_value()) << other;
        EXPECT_EQ(checked.error().text(), "the file was replaced by another program");
    }
}
