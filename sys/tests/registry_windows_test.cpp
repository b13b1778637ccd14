// The machine's registry on Windows, read through the system: the tests write their own key, in
// the native and the 32-bit view, and take it out again.

#include <gtest/gtest.h>
#include <windows.h>

#include "korvane/sys/registry.hpp"
#include "korvane/sys/text.hpp"
#include "sys_testing.hpp"

namespace sys = korvane::sys;
using korvane::testing::utf16z;

namespace {

// The returned flag is added to the access rights when the key is created and passed alone when it
// is deleted. Naming the 64-bit view outright, rather than passing 0, makes the choice independent
// of whether the test process itself is 32-bit or 64-bit.
REGSAM view_access(sys::RegistryView view) {
    return view == sys::RegistryView::Wow32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
}

// A key of this test process under HKEY_LOCAL_MACHINE\SOFTWARE, taken out of both views at the end.
class MachineKey : public ::testing::Test {
  protected:
    // Runs after each test, failed ones included. The results are ignored because a test may have
    // written to one view only, so the other has no key to delete. Both tests use the same path
    // within a process, and the view test relies on this removal to start without a key.
    void TearDown() override {
        for (auto view : {sys::RegistryView::Native, sys::RegistryView::Wow32}) {
            RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), view_access(view), 0);
        }
    }

    // The key's path (plain ASCII) as the reader takes it, in capitals when `upper`.
    std::string key(bool upper = false) const {
        std::string out;
        for (wchar_t c : path_) {
            // The narrowing cast loses nothing as long as the path stays ASCII. Capitals come from
            // the distance to L'a': L'v' is 118, and 118 - 97 + 65 = 86, which is 'V'.
            out += static_cast<char>(upper && c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c);
        }
        return out;
    }

    void set(sys::RegistryView view, const wchar_t* name, const sys::RegistryValue& value) {
        HKEY key = nullptr;
        // Creates the key, or opens it when an earlier call made it. A failed ASSERT returns from
        // this helper only, before the null handle is used; the calling test goes on.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE | view_access(view), nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size counts bytes, not characters, and includes the terminator held in the data:
        // "1.2.0" is stored as 12 bytes.
        EXPECT_EQ(RegSetValueExW(key, name, 0, value.type, value.data.data(),
                                 static_cast<DWORD>(value.data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    sys::RegistryRead read(sys::RegistryView view, std::string_view name) const {
        return sys::read_machine_value(sys::Options{}, key(), view, name);
    }

    // The process id keeps test processes that run at the same time on keys of their own.
    const std::wstring path_ =
        L"SOFTWARE\\Korvane Tests\\Registry " + std::to_wstring(GetCurrentProcessId());
};

}  // namespace

TEST_F(MachineKey, ValuesOfEveryTypeReadAsStored) {
    std::vector<std::uint8_t> large(300 * 1024);
    // Neighbouring bytes differ and the pattern repeats every 256 bytes; index 37 gives 259,
    // stored as 3.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> multi = utf16z(u"a");
    const auto more = utf16z(u"b\u00f6");
    multi.insert(multi.end(), more.begin(), more.end());
    // The extra NUL unit ends the list itself. The bytes are 4 for "a", 6 for "bö" and 2 for this
    // end, 12 in all.
    multi.insert(multi.end(), {0, 0});
    const struct {
        const wchar_t* name;
        sys::RegistryValue value;
    } cases[] = {
        {L"Version", {sys::kRegSz, utf16z(u"1.2.0")}},
        {L"Empty", {sys::kRegSz, utf16z(u"")}},
        {L"Expandable", {sys::kRegExpandSz, utf16z(u"%ProgramFiles%\\K\u00f6rvane")}},
        {L"Several", {sys::kRegMultiSz, multi}},
        {L"Number", {sys::kRegDword, {0x2a, 0, 0, 0}}},
        {L"Bytes", {sys::kRegBinary, {0x00, 0xff, 0x10}}},
        {L"Nothing", {sys::kRegBinary, {}}},
        {L"Large", {sys::kRegBinary, large}},
        {L"Unicode \u20ac", {sys::kRegSz, utf16z(u"\U0001F600")}},
    };
    for (const auto& c : cases) set(sys::RegistryView::Native, c.name, c.value);
    for (const auto& c : cases) {
        // A wchar_t is one UTF-16 unit on Windows, so the name can be copied unit by unit before
        // it is turned into the UTF-8 the reader takes.
        const std::string name = sys::utf16_to_utf8_lossy(
            std::u16string(c.name, c.name + std::char_traits<wchar_t>::length(c.name)));
        EXPECT_EQ(read(sys::RegistryView::Native, name), sys::RegistryRead(c.value)) << name;
    }
    // The key exists by now, so the answer must be about the value and not KeyNotFound.
    EXPECT_EQ(read(sys::RegistryView::Native, "Missing"), sys::RegistryRead(sys::ValueNotFound{}));
    EXPECT_EQ(
        sys::read_machine_value(sys::Options{}, key(true), sys::RegistryView::Native, "VERSION"),
        sys::RegistryRead(sys::RegistryValue{sys::kRegSz, utf16z(u"1.2.0")}))
        << "names differ in case only";
}

TEST_F(MachineKey, TheTwoViewsAreKeptApart) {
    const sys::RegistryValue native{sys::kRegSz, utf16z(u"3.0.0")};
    const sys::RegistryValue wow32{sys::kRegSz, utf16z(u"2.0.0")};
    EXPECT_EQ(read(sys::RegistryView::Native, "Version"), sys::RegistryRead(sys::KeyNotFound{}));
    EXPECT_EQ(read(sys::RegistryView::Wow32, "Version"), sys::RegistryRead(sys::KeyNotFound{}));

    set(sys::RegistryView::Wow32, L"Version", wow32);
    // Only the 32-bit key exists at this point, so a reader that fell back from one view to the
    // other would be caught here.
    EXPECT_EQ(read(sys::RegistryView::Native, "Version"), sys::RegistryRead(sys::KeyNotFound{}));
    EXPECT_EQ(read(sys::RegistryView::Wow32, "Version"), sys::RegistryRead(wow32));

    set(sys::RegistryView::Native, L"Version", native);
    EXPECT_EQ(read(sys::RegistryView::Native, "Version"), sys::RegistryRead(native));
    EXPECT_EQ(read(sys::RegistryView::Wow32, "Version"), sys::RegistryRead(wow32));
}
