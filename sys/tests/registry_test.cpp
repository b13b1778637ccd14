#include "korvane/sys/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "signing_kit.hpp"

namespace sys = korvane::sys;

namespace {

constexpr std::string_view kKey = "SOFTWARE\\PassThruSupport.04.04\\Korvane";

std::vector<std::uint8_t> utf16z(std::u16string_view text, std::size_t terminators = 1) {
    std::vector<std::uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    for (std::size_t i = 0; i < terminators; ++i) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

std::string reg_file(std::string_view body) {
    return "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n" +
           std::string(body);
}

}  // namespace

TEST(RegistryFile, ValuesOfTheDriverKey) {
    const struct {
        const char* name;
        std::string body;
        sys::RegistryRead native;
        sys::RegistryRead wow32;
    } cases[] = {
        {"plain string",
         "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1700000000\n#time=1da\n"
         "\"Version\"=\"1.2.0\"\n",
         sys::RegistryValue{sys::kRegSz, utf16z(u"1.2.0")}, sys::KeyNotFound{}},
        {"only in the 32-bit view",
         "[Software\\\\Wow6432Node\\\\PassThruSupport.04.04\\\\Korvane] 1700000000\n"
         "\"Version\"=\"1.1.0\"\n",
         sys::KeyNotFound{}, sys::RegistryValue{sys::kRegSz, utf16z(u"1.1.0")}},
        {"names differ in case only",
         "[SOFTWARE\\\\passthrusupport.04.04\\\\KORVANE] 1700000000\n\"version\"=\"2.0.0\"\n",
         sys::RegistryValue{sys::kRegSz, utf16z(u"2.0.0")}, sys::KeyNotFound{}},
        {"empty string", "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n\"Version\"=\"\"\n",
         sys::RegistryValue{sys::kRegSz, utf16z(u"")}, sys::KeyNotFound{}},
        {"escapes and UTF-8",
         "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n"
         "\"Version\"=\"a\\\\b\\\"c\\x20ac\xc3\xb6\"\n",
         sys::RegistryValue{sys::kRegSz, utf16z(u"a\\b\"c\u20ac\u00f6")}, sys::KeyNotFound{}},
        {"expandable string",
         "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n"
         "\"Version\"=str(2):\"%V%\"\n",
         sys::RegistryValue{sys::kRegExpandSz, utf16z(u"%V%")}, sys::KeyNotFound{}},
        {"number", "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n\"Version\"=dword:0000002a\n",
         sys::RegistryValue{sys::kRegDword, {0x2a, 0, 0, 0}}, sys::KeyNotFound{}},
        {"hex string with several terminators, over two lines",
         "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n"
         "\"Version\"=hex(1):31,00,2e,00,\\\n  30,00,00,00,00,00,00,00\n",
         sys::RegistryValue{sys::kRegSz, utf16z(u"1.0", 3)}, sys::KeyNotFound{}},
        {"value missing", "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n\"Other\"=\"x\"\n",
         sys::ValueNotFound{}, sys::KeyNotFound{}},
        {"a value of a neighbouring key",
         "[Software\\\\PassThruSupport.04.04\\\\Korvane\\\\Devices] 1\n\"Version\"=\"9\"\n"
         "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n@=\"default\"\n",
         sys::ValueNotFound{}, sys::KeyNotFound{}},
        {"both views",
         "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n\"Version\"=\"3.0.0\"\n\n"
         "[Software\\\\Wow6432Node\\\\PassThruSupport.04.04\\\\Korvane] 1\n\"Version\"=\"2.0.0\"\n",
         sys::RegistryValue{sys::kRegSz, utf16z(u"3.0.0")},
         sys::RegistryValue{sys::kRegSz, utf16z(u"2.0.0")}},
        {"no such key", "[Software\\\\Other] 1\n\"Version\"=\"1\"\n", sys::KeyNotFound{},
         sys::KeyNotFound{}},
        {"windows line ends",
         "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\r\n\"Version\"=\"1.2.0\"\r\n",
         sys::RegistryValue{sys::kRegSz, utf16z(u"1.2.0")}, sys::KeyNotFound{}},
    };
    for (const auto& c : cases) {
        const std::string text = reg_file(c.body);
        EXPECT_EQ(sys::read_reg_file_value(text, kKey, sys::RegistryView::Native, "Version"),
                  c.native)
            << c.name;
        EXPECT_EQ(sys::read_reg_file_value(text, kKey, sys::RegistryView::Wow32, "Version"),
                  c.wow32)
            << c.name;
    }
}

TEST(RegistryFile, ReadsThePrefixOfTheOptions) {
    korvane::testing::TempFolder prefix;
    sys::Options options;
    options.wineprefix = prefix.path();
    EXPECT_EQ(sys::read_machine_value(options, kKey, sys::RegistryView::Native, "Version"),
              sys::RegistryRead(sys::KeyNotFound{}))
        << "a prefix without system.reg has no keys";

    std::ofstream(prefix / "system.reg")
        << reg_file("[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n\"Version\"=\"1.2.0\"\n");
    EXPECT_EQ(sys::read_machine_value(options, kKey, sys::RegistryView::Native, "Version"),
              sys::RegistryRead(sys::RegistryValue{sys::kRegSz, utf16z(u"1.2.0")}));
}
