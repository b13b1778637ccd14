/*
 * Checks how values are read from the text file system.reg in which wine keeps the machine's
 * registry. The same lookup is tried in two ways: on a text in memory, and through options that
 * name a prefix folder holding the file. Small texts cover the syntax and the two registry views,
 * and large ones cover reading in pieces. The rest puts a pipe, a device, a folder or an oversized
 * file in the file's place, where the answer has to be that the key is not there, without a wait.
 */
#include "korvane/sys/registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include "signing_kit.hpp"
#include "sys_testing.hpp"

namespace sys = korvane::sys;
using korvane::testing::utf16z;

namespace {

// Written as a caller passes it, with single backslashes; in the file the backslashes are doubled
// and the case may differ, and the lookup has to match both.
constexpr std::string_view kKey = "SOFTWARE\\PassThruSupport.04.04\\Korvane";

// Puts the header of a wine registry file before the sections. The keys are relative to the
// machine root, so the sections begin with Software and name no root.
std::string reg_file(std::string_view body) {
    return "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n" +
           std::string(body);
}

}  // namespace

TEST(RegistryFile, ValuesOfTheDriverKey) {
    // Each text is looked up in both views, and neither falls back on the other: the 32-bit view
    // finds only what is under Wow6432Node. Data comes back as raw bytes, so dword:0000002a is 2a
    // 00 00 00, lowest byte first. Terminators are kept: the two-line hex value has twelve bytes,
    // six for "1.0" and six for three terminators. A key that exists without the value gives
    // ValueNotFound, not KeyNotFound.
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

    // The same options are used again after the file appears, so the earlier answer must not have
    // been remembered.
    std::ofstream(prefix / "system.reg")
        << reg_file("[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n\"Version\"=\"1.2.0\"\n");
    EXPECT_EQ(sys::read_machine_value(options, kKey, sys::RegistryView::Native, "Version"),
              sys::RegistryRead(sys::RegistryValue{sys::kRegSz, utf16z(u"1.2.0")}));
}

namespace {

// What a lookup of the driver key below has to give; the tests that follow share the pair.
const sys::RegistryRead kVersion120{sys::RegistryValue{sys::kRegSz, utf16z(u"1.2.0")}};
const std::string kDriverKey =
    "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n\"Version\"=\"1.2.0\"\n";

// Reads on a thread of its own. A read still waiting after a long while is a hang: the test
// fails, and `unblock` lets the read go on.
sys::RegistryRead read_without_waiting(const sys::Options& options,
                                       const std::function<void()>& unblock) {
    // The lambda refers to the caller's options, which is sound because this function does not
    // return before the read has ended.
    auto read = std::async(std::launch::async, [&] {
        return sys::read_machine_value(options, kKey, sys::RegistryView::Native, "Version");
    });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "reading system.reg waited";
        // Must come before get, which waits without a limit and would turn a failed test into a
        // hang.
        unblock();
    }
    return read.get();
}

}  // namespace

// A real prefix's file runs to tens of megabytes: it is read in pieces, line by line, so lines
// and values that cross the pieces' edges read whole.
TEST(RegistryFile, ALargeFileIsReadLineByLine) {
    korvane::testing::TempFolder prefix;
    sys::Options options;
    options.wineprefix = prefix.path();
    std::string filler;
    // At least three megabytes of other keys. Each value is one character longer than the one
    // before, so the line ends fall at ever different places and some lines lie across the edges
    // of the pieces.
    for (int i = 0; filler.size() < (std::size_t{3} << 20); ++i) {
        filler += "[Software\\\\Filler\\\\Key" + std::to_string(i) +
                  "] 1\n\"Data\"=hex:" + std::string(i % 7000, 'a') + "\n";
    }
    // The key is placed after, before and without the filler, so that finding it, stopping at the
    // end of its section and reaching the end of the file are each tried at size.
    const struct {
        const char* name;
        std::string text;
        sys::RegistryRead expected;
    } cases[] = {
        {"the key after megabytes of others", reg_file(filler + kDriverKey), kVersion120},
        {"the key first", reg_file(kDriverKey + filler), kVersion120},
        {"no final line end",
         reg_file(filler +
                  "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n\"Version\"=\"1.2.0\""),
         kVersion120},
        {"hex data over many lines, across the pieces",
         reg_file(filler + "[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n\"Version\"=hex(1):" +
                  [] {
                      // Each round adds one character as two bytes and continues the value on the
                      // next line. At ten characters a round, the single value takes up 200,000
                      // characters of the file.
                      std::string lines;
                      for (int i = 0; i < 20000; ++i) lines += "31,00,\\\n  ";
                      return lines;
                  }() +
                  "00,00\n"),
         sys::RegistryValue{sys::kRegSz,
                            [] {
                                // The 20,000 characters and one terminator, 40,002 bytes in all,
                                // with nothing lost or doubled where lines or pieces meet.
                                std::vector<std::uint8_t> data;
                                for (int i = 0; i < 20000; ++i) data.insert(data.end(), {0x31, 0});
                                data.insert(data.end(), {0, 0});
                                return data;
                            }()}},
        {"a line of two megabytes is skipped",
         reg_file("[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n\"Other\"=\"" +
                  std::string(2u << 20, 'x') + "\"\n\"Version\"=\"1.2.0\"\n"),
         kVersion120},
        {"the key's section ends without the value",
         reg_file("[Software\\\\PassThruSupport.04.04\\\\Korvane] 1\n\"Other\"=\"1\"\n" + filler),
         sys::ValueNotFound{}},
    };
    for (const auto& c : cases) {
        // The stream is a temporary, so it is closed and its text written out before the read
        // below. Truncating keeps the tail of a longer case out of a shorter one.
        std::ofstream(prefix / "system.reg", std::ios::binary | std::ios::trunc) << c.text;
        EXPECT_EQ(sys::read_machine_value(options, kKey, sys::RegistryView::Native, "Version"),
                  c.expected)
            << c.name;
        // The lookup in memory must give the same answer as the one through the file.
        EXPECT_EQ(sys::read_reg_file_value(c.text, kKey, sys::RegistryView::Native, "Version"),
                  c.expected)
            << c.name;
    }
}

// What is at the file's place but is no regular file, or is past the bound, reads as a prefix
// without the file: no keys, at once, with no pipe waited on and no device read into memory.
TEST(RegistryFile, WhatIsNoRegularFileOrTooLargeHasNoKeys) {
    korvane::testing::TempFolder prefix;
    sys::Options options;
    options.wineprefix = prefix.path();
    const auto file = prefix / "system.reg";

    // Opening a pipe to read waits until somebody opens it to write, and nobody does here, so a
    // plain open would hang.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(read_without_waiting(options,
                                   [&] {
                                       // Opening for reading and writing succeeds on Linux without
                                       // a partner and releases an open that waits for a writer;
                                       // closing it again then gives the reader the end of the
                                       // file.
                                       const int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK);
                                       if (fd >= 0) ::close(fd);
                                   }),
              sys::RegistryRead(sys::KeyNotFound{}));
    std::filesystem::remove(file);

    // Reading through this link would give zero bytes without end, so waiting for the end of the
    // file would never finish.
    std::filesystem::create_symlink("/dev/zero", file);
    EXPECT_EQ(read_without_waiting(options, [] {}), sys::RegistryRead(sys::KeyNotFound{}));
    std::filesystem::remove(file);

    std::filesystem::create_directory(file);
    EXPECT_EQ(read_without_waiting(options, [] {}), sys::RegistryRead(sys::KeyNotFound{}));
    std::filesystem::remove(file);

    // The key at the start of a sparse file past the bound.
    std::ofstream(file, std::ios::binary) << reg_file(kDriverKey);
    // The file grows by a hole that takes up next to no disk space. The key is still readable at
    // the start, so not finding it shows that the size alone decides.
    std::filesystem::resize_file(file, sys::kMaxRegistryBytes + 1);
    EXPECT_EQ(read_without_waiting(options, [] {}), sys::RegistryRead(sys::KeyNotFound{}));
    // One byte less is exactly the bound, which is still allowed, and the zeros after the key's
    // section must not disturb the lookup.
    std::filesystem::resize_file(file, sys::kMaxRegistryBytes);
    EXPECT_EQ(read_without_waiting(options, [] {}), kVersion120) << "at the bound";
}

// The prefix is the configuration's: without one there is no registry, whatever HOME holds.
TEST(RegistryFile, NoPrefixMeansNoRegistry) {
    korvane::testing::TempFolder home;
    std::filesystem::create_directories(home / ".wine");
    // A full registry in the folder wine uses by default, so a lookup that fell back on HOME would
    // find 1.2.0 and be noticed.
    std::ofstream(home / ".wine" / "system.reg") << reg_file(kDriverKey);
    const char* saved = std::getenv("HOME");
    // Copied before HOME is changed, as the pointer from getenv may not outlive a call to setenv.
    const std::string old_home = saved ? saved : "";
    ::setenv("HOME", home.path().c_str(), 1);
    // The result is kept and compared only after HOME is back, since the variable belongs to the
    // whole process and later tests see it too.
    const auto read =
        sys::read_machine_value(sys::Options{}, kKey, sys::RegistryView::Native, "Version");
    // A variable that was not set is removed again, not left behind as an empty one.
    if (saved) {
        ::setenv("HOME", old_home.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    EXPECT_EQ(read, sys::RegistryRead(sys::KeyNotFound{}));
}
