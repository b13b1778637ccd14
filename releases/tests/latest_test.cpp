#include "korvane/releases/latest.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvane::releases;

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string opt(const std::optional<std::string>& s) {
    return s ? *s : "-";
}

std::string driver(std::string_view text) {
    auto r = parse_driver_manifest(bytes(text));
    if (!r) return r.error().text();
    return fmt::format("{} at={} notes={} installer={}#{}", r->version, opt(r->released_at),
                       opt(r->release_notes), r->installer.href, r->installer.sha256);
}

std::string app(std::string_view text) {
    auto r = parse_app_manifest(bytes(text));
    if (!r) return r.error().text();
    const Downloads& d = r->downloads;
    return fmt::format("{} at={} notes={} {} {} {} {}", r->version, opt(r->released_at),
                       opt(r->release_notes), d.macos.href, d.windows_x64.href,
                       d.windows_x64_msi.href, d.linux_x64.href);
}

struct Case {
    std::string text;
    std::string expected;
};

const std::string kFormat = "The manifest is not in the expected format: ";
const std::string kNewer = "The manifest needs a newer version of the Korvane app";

TEST(LatestManifest, DriverManifests) {
    const std::vector<Case> cases = {
        {R"({"schemaVersion":1,"version":"1.4.2","releasedAt":"2024-03-01","releaseNotes":"n",)"
         R"("installer":{"href":"https://b.example/d.msi","sha256":"ab","extra":1},"x":[]})",
         "1.4.2 at=2024-03-01 notes=n installer=https://b.example/d.msi#ab"},
        {R"({"schemaVersion":0,"version":"1","releasedAt":null,"installer":["h","s"],)"
         R"("downloads":5})",
         "1 at=- notes=- installer=h#s"},
        {R"({"version":"1","installer":["h","s"]})",
         kFormat + "missing field `schemaVersion` at line 1 column 37"},
        {R"({"schemaVersion":2,"version":5})", kNewer},
        {R"({"schemaVersion":4294967295})", kNewer},
        {R"({"schemaVersion":2,"version":5)",
         kFormat + "EOF while parsing an object at line 1 column 30"},
        {R"({"schemaVersion":1,"schemaVersion":1,"version":"1","installer":["h","s"]})",
         kFormat + "duplicate field `schemaVersion` at line 1 column 34"},
        {R"({"schemaVersion":-1})",
         kFormat + "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        {R"({"schemaVersion":1.5})",
         kFormat + "invalid type: floating point `1.5`, expected u32 at line 1 column 20"},
        {R"({"schemaVersion":null})",
         kFormat + "invalid type: null, expected u32 at line 1 column 21"},
        {R"({"schemaVersion":1,"version":"1"})",
         kFormat + "missing field `installer` at line 1 column 33"},
        {R"({"schemaVersion":1,"version":"1","installer":{"href":"h"}})",
         kFormat + "missing field `sha256` at line 1 column 58"},
        {R"({"schemaVersion":1,"version":"1","installer":{"href":"h","sha256":null}})",
         kFormat + "invalid type: null, expected a string at line 1 column 72"},
        {R"({"schemaVersion":1,"version":5,"installer":["h","s"]})",
         kFormat + "invalid type: integer `5`, expected a string at line 1 column 53"},
        {R"({"schemaVersion":1,"version":"1","version":"2","installer":["h","s"]})",
         kFormat + "duplicate field `version` at line 1 column 69"},
        {R"({"schemaVersion":1,"version":"1","installer":["h"]})",
         kFormat +
             "invalid length 1, expected struct Download with 2 elements at line 1 column 51"},
        {R"({"schemaVersion":1,"version":"1","installer":["h","s","t"]})",
         kFormat + "invalid length 3, expected 2 elements in sequence at line 1 column 59"},
        {R"(["1","x"])",
         kFormat + "invalid type: sequence, expected struct Manifest at line 1 column 0"},
        {R"({"schemaVersion":1,"version":"1","installer":["h","s"]} [])",
         kFormat + "trailing characters at line 1 column 57"},
        {"<!DOCTYPE html>", kFormat + "expected value at line 1 column 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(driver(c.text), c.expected) << c.text;
}

TEST(LatestManifest, ApplicationManifests) {
    const std::string all4 =
        R"("downloads":{"macos":["m","1"],"windows-x64":{"href":"w","sha256":"2"},)"
        R"("windows-x64-msi":["i","3"],"linux-x64":["l","4"]})";
    const std::vector<Case> cases = {
        {R"({"schemaVersion":1,"version":"0.5.0","releaseNotes":"# Hi",)" + all4 + "}",
         "0.5.0 at=- notes=# Hi m w i l"},
        {R"({"schemaVersion":1,"version":"0.5.0","installer":7,"downloads":)"
         R"([["m","1"],["w","2"],["i","3"],["l","4"]]})",
         "0.5.0 at=- notes=- m w i l"},
        {R"({"schemaVersion":1,"version":"0.5.0","downloads":[["m","1"],["w","2"],["i","3"]]})",
         kFormat +
             "invalid length 3, expected struct Downloads with 4 elements at line 1 column 81"},
        {R"({"schemaVersion":1,"version":"0.5.0","downloads":{"macos":["m","1"],)"
         R"("windows-x64":["w","2"],"windows-x64-msi":["i","3"]}})",
         kFormat + "missing field `linux-x64` at line 1 column 121"},
        {R"({"schemaVersion":2,"downloads":[]})", kNewer},
    };
    for (const Case& c : cases) EXPECT_EQ(app(c.text), c.expected) << c.text;
}

TEST(LatestManifest, ReleasesCompareWithTheInstalledVersion) {
    DriverRelease d{.version = "1.4.2"};
    EXPECT_TRUE(d.is_newer_than("1.4.1"));
    EXPECT_FALSE(d.is_newer_than("1.4.2"));
    EXPECT_TRUE(d.is_newer_than("1.4.2.0"));  // not a version: any other text is older
    d.version = "2024.1";
    EXPECT_TRUE(d.is_newer_than("1.4.2"));
    EXPECT_FALSE(d.is_newer_than("2024.1"));
    AppRelease a{.version = "0.4.3"};
    EXPECT_FALSE(a.is_newer_than("0.4.3"));
    EXPECT_TRUE(a.is_newer_than("0.4.2"));
}

TEST(LatestManifest, TaskEndsReadAsTheRuntimeWordsThem) {
    using korvane::rt::TaskEnd;
    auto text = [](TaskEnd end) {
        return LatestError{LatestError::Task{7, std::move(end)}}.text();
    };
    EXPECT_EQ(text(TaskEnd{TaskEnd::Kind::Aborted, ""}), "task 7 was cancelled");
    EXPECT_EQ(text(TaskEnd{TaskEnd::Kind::Panicked, ""}), "task 7 panicked");
    EXPECT_EQ(text(TaskEnd{TaskEnd::Kind::Panicked, "boom"}), "task 7 panicked with message boom");
}

}  // namespace
