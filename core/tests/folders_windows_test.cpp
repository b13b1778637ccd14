// The known folders and the whole-file replacement on Windows.

#include "korvane/core/folders.hpp"

#include <gtest/gtest.h>

#include "windows_host.hpp"
// After windows.h, whose types they use.
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace folders = korvane::folders;
namespace fs = std::filesystem;

namespace {

// On success the call returns the length without the terminator; for a buffer that is too small it
// returns the size needed, which is above MAX_PATH here. Values of up to 260 characters therefore
// come back whole, and a longer, unset or empty one gives nullopt.
std::optional<fs::path> environment_path(const wchar_t* name) {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::nullopt;
    return fs::path(std::wstring(buffer, n));
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, so comparing with a non-empty text also shows that the file is there.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary that closes at the end of the statement, so the text is written out
// and the handle released before the caller goes on to replace the file.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A fresh folder under the temporary folder, removed with what it holds.
class TempFolder {
  public:
    TempFolder() {
        // The process id keeps test programs running at the same time apart, and the tick count
        // separates this folder from one left by an earlier process with the same id.
        path_ = fs::temp_directory_path() /
                ("korvane-folders-" + std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(GetTickCount64()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        // The overload taking an error code does not throw for a folder that cannot be removed; an
        // exception leaving a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(path_)) {
            out.push_back(entry.path().filename().string());
        }
        // Directory iteration has no set order, so the names are sorted to be compared with a list
        // written in the test.
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    fs::path path_;
};

// The file's access rights in the system's text form ("D:(A;;FA;;;SY)...").
std::wstring rights_of(const fs::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Points into the descriptor's own memory, so it is not freed separately; releasing the
    // descriptor releases it too.
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return L"(unreadable)";
    }
    wchar_t* text = nullptr;
    std::wstring out = L"(unconvertible)";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        out = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return out;
}

// Makes a folder, or a file holding `text`, whose rights are those of `sddl`.
void make_with_rights(const fs::path& path, const std::wstring& sddl,
                      std::optional<std::string_view> text) {
    // The conversion below allocates the descriptor and fills in the null pointer; both ways out
    // after it free that memory with LocalFree.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr));
    if (!text) {
        EXPECT_TRUE(CreateDirectoryW(path.c_str(), &attributes));
        LocalFree(attributes.lpSecurityDescriptor);
        return;
    }
    // The rights are given at creation, so the file does not exist with other rights first.
    // CREATE_NEW fails if the path is already taken, where opening an existing file would ignore
    // the attributes.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // Freed before the assertion, which returns from the function when it fails.
    LocalFree(attributes.lpSecurityDescriptor);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text->data(), static_cast<DWORD>(text->size()), &written, nullptr);
    CloseHandle(file);
}

// Whether the two paths name the same file or folder.
bool same_file(const fs::path& a, const fs::path& b) {
    // A file is identified by its volume's serial number and its 64-bit index, joined from two
    // halves: high 1 and low 2 give 0x100000002. Paths spelled differently, by case or by a short
    // 8.3 name, thus still compare equal. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open
    // a folder.
    auto id = [](const fs::path& path) -> std::optional<std::pair<DWORD, std::uint64_t>> {
        HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return std::nullopt;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool ok = GetFileInformationByHandle(file, &info);
        CloseHandle(file);
        if (!ok) return std::nullopt;
        return std::pair{info.dwVolumeSerialNumber,
                         (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    };
    const auto first = id(a);
    // Two empty optionals compare equal, so without the has_value check two paths that cannot be
    // opened would count as the same file.
    return first.has_value() && first == id(b);
}

// The path the system resolves `path` to, through any links.
fs::path final_path(const fs::path& path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    wchar_t buffer[1024] = {};
    const DWORD n = GetFinalPathNameByHandleW(file, buffer, 1024, 0);
    CloseHandle(file);
    // A result of 1024 or more is the size the buffer would have needed, not a length written, so
    // it gives an empty path just as a failure does.
    return n > 0 && n < 1024 ? fs::path(std::wstring(buffer, n)) : fs::path();
}

}  // namespace

TEST(Folders, KnownFoldersOfTheUser) {
    // The application's tests point them elsewhere for a while.
    const korvane::testing::KnownFoldersTurn turn;
    const struct {
        const char* name;
        std::optional<fs::path> (*folder)();
        const wchar_t* variable;  // what the system sets for the same folder
    } cases[] = {
        {"RoamingAppData", folders::roaming_app_data, L"APPDATA"},
        {"LocalAppData", folders::local_app_data, L"LOCALAPPDATA"},
    };
    for (const auto& c : cases) {
        const auto dir = c.folder();
        ASSERT_TRUE(dir.has_value()) << c.name;
        EXPECT_TRUE(dir->is_absolute()) << c.name;
        EXPECT_TRUE(fs::is_directory(*dir)) << c.name;
        const auto expected = environment_path(c.variable);
        ASSERT_TRUE(expected.has_value()) << c.name;
        // Compared by identity rather than by text, since the variable may spell the same folder
        // in another way.
        EXPECT_TRUE(same_file(*dir, *expected)) << c.name << ": " << dir->string();
    }
    // Catches both functions answering with one and the same folder.
    EXPECT_NE(folders::roaming_app_data(), folders::local_app_data());
}

TEST(Folders, TemporaryFolderIsTheUsersAndTheSameEachTime) {
    const auto first = folders::temp_dir();
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_TRUE(fs::is_directory(*first));
    const auto expected = environment_path(L"TEMP");
    ASSERT_TRUE(expected.has_value());
    EXPECT_TRUE(same_file(*first, *expected)) << first->string();
    EXPECT_EQ(folders::temp_dir().value(), *first);
}

TEST(FileReplacement, ReplacesTheWholeFileAndLeavesNothingBeside) {
    TempFolder folder;
    const fs::path path = folder / "settings.json";
    // Longer than the replacement, so that a write over the old bytes without cutting the file
    // short would leave a tail behind "{}".
    write_file(path, "an earlier and much longer text");
    ASSERT_TRUE(folders::replace_file(path, "{}").has_value());
    EXPECT_EQ(read_file(path), "{}");

    const fs::path fresh = folder / "new.json";
    // No file exists at this path yet, so this also covers creation, with 3 << 20 = 3145728 bytes
    // of content.
    ASSERT_TRUE(folders::replace_file(fresh, std::string(3 << 20, 'x')).has_value());
    EXPECT_EQ(read_file(fresh), std::string(3 << 20, 'x'));
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"new.json", "settings.json"}));

    const struct {
        const char* name;
        fs::path path;
    } failures[] = {
        {"no such folder", folder / "missing" / "settings.json"},
        {"a folder where the file should be", folder / "taken"},
    };
    // Made after the table, which holds only paths, and before the loop that tries to replace it.
    fs::create_directory(folder / "taken");
    for (const auto& c : failures) {
        auto failed = folders::replace_file(c.path, "lost");
        ASSERT_FALSE(failed.has_value()) << c.name;
        EXPECT_FALSE(failed.error().text().empty()) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(folder / "taken"));
    EXPECT_TRUE(fs::is_empty(folder / "taken"));
    // A failed replacement must clean up as well: neither a partly written file nor the missing
    // folder may appear in the list.
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"new.json", "settings.json", "taken"}));
}

// The folder passes on full control to the user and the system; the file allows the user alone.
TEST(FileReplacement, KeepsTheRightsOfTheFileItReplaces) {
    TempFolder parent;
    const fs::path folder = parent / "private";
    const std::wstring user = korvane::testing::user_sid();
    // D:P sets an access list that takes nothing from the parent folder. OICI makes files and
    // folders created inside inherit the two entries, full access (FA) for the user and for the
    // system (SY).
    make_with_rights(folder, L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)", std::nullopt);
    const fs::path plain = folder / "plain.json";
    // Created without rights of its own, this file inherits both entries and so shows what a newly
    // made file gets in this folder.
    write_file(plain, "made with the folder's rights");
    const fs::path path = folder / "settings.json";
    make_with_rights(path, L"D:P(A;;FA;;;" + user + L")", "old");
    const std::wstring rights = rights_of(path);
    // If the two were equal, a replacement that merely inherited the folder's rights would pass
    // the last check unnoticed.
    ASSERT_NE(rights, rights_of(plain)) << "the file's rights must differ from the default";

    ASSERT_TRUE(folders::replace_file(path, "new").has_value());
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(rights_of(path), rights);
}

// A link is followed to the file it names, which is replaced; the link stays.
TEST(FileReplacement, FollowsALinkAndKeepsIt) {
    TempFolder folder;
    fs::path target = folder / "target.json";
    fs::path link = folder / "settings.json";
    write_file(target, "old");
    // The target is relative and so resolves against the link's own folder. fs::exists follows the
    // link, so a call that reports success without leaving a usable link also takes the fallback.
    if (!CreateSymbolicLinkW(link.c_str(), L"target.json",
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        !fs::exists(link)) {
        // wine makes no links of its own; the build leaves a link of the host's file system.
        const auto links = korvane::testing::host_path(KORVANE_HOST_LINKS);
        if (!links) GTEST_SKIP() << "this account may not make links (developer mode is off)";
        target = *links / "target.json";
        link = *links / "link.json";
        // This folder is not the TempFolder and is not removed afterwards, so the text is set back
        // to "old" in case an earlier run left "new".
        write_file(target, "old");
    }
    const fs::path resolved = final_path(target);
    ASSERT_FALSE(resolved.empty());
    // Both paths resolve to one file only if the link really leads there, which shows that the
    // test starts from a working link.
    ASSERT_EQ(final_path(link), resolved) << link.string() << " is no link to " << target.string();

    ASSERT_TRUE(folders::replace_file(link, "new").has_value());
    EXPECT_EQ(read_file(target), "new");
    // Had the link itself been replaced by a plain file, it would now resolve to its own path
    // instead of the target's.
    EXPECT_EQ(final_path(link), resolved) << "the link was replaced";
    EXPECT_EQ(read_file(link), "new");
}
