#include "korvane/releases/update.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bucket.hpp"

namespace {

namespace rt = korvane::rt;
using namespace korvane::releases;
using korvane::testing::Bucket;
using korvane::testing::ManifestDoc;

const std::string kStable = "/korvane/manifest.json";

class Planner : public ::testing::Test {
  protected:
    Planner() { bucket.start(); }

    // What check_firmware answers, in words.
    std::string check(DeviceFirmware device, Channel channel = Channel::Stable) {
        auto r = runtime.block_on(
            check_firmware(bucket.client(), std::move(device), channel, bucket.base()));
        if (!r) return "task ended";
        if (!*r) return "error: " + r->error().text();
        struct Visitor {
            std::string operator()(const UpdateCheck::Available& a) const {
                std::vector<std::string> versions;
                for (const Release& s : a.steps) versions.push_back(s.version);
                return fmt::format("available {}", fmt::join(versions, " "));
            }
            std::string operator()(const UpdateCheck::UpToDate& u) const {
                return u.ahead_of ? "up to date, ahead of " + *u.ahead_of : "up to date";
            }
            std::string operator()(const UpdateCheck::Unavailable& u) const {
                return fmt::format("unavailable: {}", text(u.reason));
            }
        };
        return std::visit(Visitor{}, (*r)->value);
    }

    static DeviceFirmware device(std::string version, std::optional<std::uint8_t> hw = 1,
                                 std::uint16_t protocol = 1) {
        return DeviceFirmware{std::move(version), hw, protocol};
    }

    // Puts a release at `path` that requires `requires_firmware` through the bridge at
    // `bridge_path`.
    void put(const std::string& path, ManifestDoc doc) { bucket.put(path, doc.json()); }
    ManifestDoc bridged(std::string version, std::string requires_firmware,
                        const std::string& bridge_path) {
        ManifestDoc doc{.version = std::move(version)};
        doc.requires_firmware = std::move(requires_firmware);
        doc.bridge = bucket.url(bridge_path);
        return doc;
    }

    Bucket bucket;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
};

TEST_F(Planner, DevicesOutsideWhatTheAppSupportsSendNoRequest) {
    put(kStable, {.version = "3.0.0"});
    EXPECT_EQ(check(device("1.0.0", 1, 2)),
              "unavailable: This device's firmware is newer than this app supports. Update the "
              "app.");
    EXPECT_EQ(check(device("1.0.0", std::nullopt, 2)),
              "unavailable: This device's firmware is newer than this app supports. Update the "
              "app.");
    EXPECT_EQ(check(device("1.0.0", std::nullopt, 1)),
              "unavailable: This device's hardware revision could not be read.");
    EXPECT_EQ(bucket.total_requests(), 0u);
    EXPECT_EQ(check(device("1.0.0", 1, 0)), "available 3.0.0");
    EXPECT_EQ(bucket.requests(kStable), 1u);
}

TEST_F(Planner, EachChannelReadsItsOwnManifest) {
    put("/korvane/manifest.json", {.version = "1.0.0"});
    put("/korvane/beta/manifest.json", {.version = "1.1.0-beta.1"});
    put("/korvane/nightly/manifest.json", {.version = "1.1.0-nightly.7"});
    EXPECT_EQ(check(device("0.9.0"), Channel::Stable), "available 1.0.0");
    EXPECT_EQ(check(device("0.9.0"), Channel::Beta), "available 1.1.0-beta.1");
    EXPECT_EQ(check(device("0.9.0"), Channel::Nightly), "available 1.1.0-nightly.7");
    EXPECT_EQ(bucket.total_requests(), 3u);
}

TEST_F(Planner, TheChannelsReleaseAgainstTheDevicesVersion) {
    put(kStable, {.version = "1.5.0"});
    EXPECT_EQ(check(device("1.5.0")), "up to date");
    EXPECT_EQ(check(device("1.6.0")), "up to date, ahead of 1.5.0");
    EXPECT_EQ(check(device("1.0.0")), "available 1.5.0");
    put(kStable, {.version = "1.5.0+b1"});  // build metadata counts
    EXPECT_EQ(check(device("1.5.0")), "available 1.5.0+b1");
    // The hardware test comes first, also for a device ahead of the channel.
    put(kStable, {.version = "1.4.0", .hardware = 2});
    EXPECT_EQ(check(device("1.5.0")),
              "unavailable: This release is not for this device's hardware.");
    put(kStable, {.version = "1.4.0", .protocol = 2});
    EXPECT_EQ(check(device("1.0.0")),
              "unavailable: This release needs a newer version of this app.");
    bucket.put(kStable, R"({"schemaVersion":4})");
    EXPECT_EQ(check(device("1.0.0")),
              "unavailable: This release needs a newer version of this app.");
}

TEST_F(Planner, BridgesAreFollowedBackToAReleaseTheDeviceCanInstall) {
    put(kStable, bridged("3.0.0", "2.0.0", "/b/2.0.0.json"));
    put("/b/2.0.0.json", bridged("2.0.0", "1.5.0", "/b/1.5.0.json"));
    put("/b/1.5.0.json", {.version = "1.5.0"});

    EXPECT_EQ(check(device("1.0.0")), "available 1.5.0 2.0.0 3.0.0");
    EXPECT_EQ(bucket.total_requests(), 3u);
    EXPECT_EQ(check(device("1.6.0")), "available 2.0.0 3.0.0");
    EXPECT_EQ(bucket.requests("/b/1.5.0.json"), 1u);  // not fetched the second time
    EXPECT_EQ(check(device("2.0.0")), "available 3.0.0");
    // A device whose version is not a version meets no requirement: the whole chain.
    EXPECT_EQ(check(device("dev-build")), "available 1.5.0 2.0.0 3.0.0");
}

TEST_F(Planner, AChainOfFiveSucceedsAndOfSixFailsAfterFiveFetches) {
    // 6.0.0 <- 5.0.0 <- 4.0.0 <- 3.0.0 <- 2.0.0 (<- 1.0.0 for the long chain).
    put(kStable, bridged("6.0.0", "6.0.0", "/b/5.json"));
    for (int v = 5; v >= 3; --v) {
        put(fmt::format("/b/{}.json", v),
            bridged(fmt::format("{}.0.0", v), fmt::format("{}.0.0", v),
                    fmt::format("/b/{}.json", v - 1)));
    }
    put("/b/2.json", {.version = "2.0.0"});
    EXPECT_EQ(check(device("1.0.0")), "available 2.0.0 3.0.0 4.0.0 5.0.0 6.0.0");
    EXPECT_EQ(bucket.total_requests(), 5u);

    put("/b/2.json", bridged("2.0.0", "2.0.0", "/b/1.json"));
    put("/b/1.json", {.version = "1.0.0"});
    EXPECT_EQ(check(device("0.1.0")),
              "error: Getting this device to the release takes more than 5 updates");
    EXPECT_EQ(bucket.total_requests(), 10u);
    EXPECT_EQ(bucket.requests("/b/1.json"), 0u);
}

TEST_F(Planner, BridgeFailures) {
    const std::string missing = bucket.url("/b/missing.json");
    put(kStable, bridged("3.0.0", "2.0.0", "/b/missing.json"));
    EXPECT_EQ(check(device("1.0.0")),
              "error: A release this update goes through is missing: " + missing);
    bucket.put("/b/missing.json", "{}", 403);
    EXPECT_EQ(check(device("1.0.0")),
              "error: A release this update goes through is missing: " + missing);

    // A loop is told by version, even through different URLs.
    put(kStable, bridged("3.0.0", "2.0.0", "/b/a.json"));
    put("/b/a.json", bridged("2.0.0", "1.5.0", "/b/b.json"));
    put("/b/b.json", bridged("2.0.0", "1.5.0", "/b/a.json"));
    EXPECT_EQ(check(device("1.0.0")), "error: Following bridges reaches 2.0.0 twice");

    put(kStable, bridged("3.0.0", "2.0.0", "/b/stale.json"));
    put("/b/stale.json", {.version = "1.4.0"});
    EXPECT_EQ(check(device("1.5.0")),
              "error: The bridge 1.4.0 is not newer than the device's firmware");

    put(kStable, bridged("3.0.0", "2.0.0", "/b/other.json"));
    put("/b/other.json", {.version = "2.0.0", .hardware = 3});
    EXPECT_EQ(check(device("1.0.0")),
              "unavailable: This release is not for this device's hardware.");
    put("/b/other.json", {.version = "2.0.0", .protocol = 2});
    EXPECT_EQ(check(device("1.0.0")),
              "unavailable: This release needs a newer version of this app.");
    bucket.put("/b/other.json", R"({"schemaVersion":4})");
    EXPECT_EQ(check(device("1.0.0")),
              "unavailable: This release needs a newer version of this app.");

    // A bridge that names a local file is never read.
    ManifestDoc local = bridged("3.0.0", "2.0.0", "/unused");
    local.bridge = "file:///etc/passwd";
    put(kStable, local);
    EXPECT_EQ(check(device("1.0.0")), "error: builder error for url (file:///etc/passwd)");
}

TEST_F(Planner, ChannelFailures) {
    EXPECT_EQ(check(device("1.0.0")), "error: Nothing has been published on this channel yet");
    bucket.put(kStable, "", 403);
    EXPECT_EQ(check(device("1.0.0")), "error: Nothing has been published on this channel yet");
    bucket.put(kStable, "<html>", 200);
    EXPECT_EQ(
        check(device("1.0.0")),
        "error: " + bucket.url(kStable) +
            ": The manifest is not in the expected format: expected value at line 1 column 1");
    bucket.put(kStable, "{}", 500);
    EXPECT_EQ(check(device("1.0.0")),
              "error: HTTP status server error (500 Internal Server "
              "Error) for url (" +
                  bucket.url(kStable) + ")");
}

TEST(UpdateError, DebugFormsNameTheVariant) {
    korvane::http::Error e;
    e.kind = korvane::http::Error::Kind::Request;
    e.url = "u";
    EXPECT_EQ((UpdateError{UpdateError::Fetch{"u", e}}).debug(),
              R"x(Fetch { url: "u", source: "error sending request for url (u)" })x");
    EXPECT_EQ((UpdateError{UpdateError::NotPublished{}}).debug(), "NotPublished");
    EXPECT_EQ((UpdateError{UpdateError::Manifest{"u", {ManifestError::HmacLength{3}}}}).debug(),
              R"(Manifest { url: "u", source: HmacLength(3) })");
    EXPECT_EQ((UpdateError{UpdateError::StaleBridge{"1.4.0"}}).debug(), R"(StaleBridge("1.4.0"))");
    EXPECT_EQ((UpdateError{UpdateError::TooManySteps{}}).debug(), "TooManySteps");
}

}  // namespace
