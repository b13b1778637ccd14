// The libusb backend: it starts, lists (whatever this machine has, often nothing), reports a
// failed hot-plug registration and watches anyway, and rebuilds raw configuration descriptors
// from libusb's parsed form so that the common descriptor walks see the same bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvane/core/log.hpp"
#include "korvane/hw/usb.hpp"
#include "usb_libusb.hpp"
#include "usb_test_cases.hpp"

using namespace std::chrono_literals;

namespace rt = korvane::rt;
namespace usb = korvane::usb;
namespace klog = korvane::log;

namespace {

// libusb's parsed form of a configuration descriptor set, built from its bytes the way libusb
// reads them: descriptors it does not know go into the `extra` bytes of what precedes them.
class Parsed {
public:
    explicit Parsed(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {
        auto ds = usb::descriptors(bytes_);
        config_.bLength = 9;
        config_.bDescriptorType = 2;
        config_.wTotalLength = static_cast<std::uint16_t>(bytes_.size());
        config_.bConfigurationValue = bytes_[5];
        config_.iConfiguration = bytes_[6];
        config_.bmAttributes = bytes_[7];
        config_.MaxPower = bytes_[8];
        // Pass 1: the shape (interfaces, their settings, their endpoints).
        for (std::size_t k = 1; k < ds.size(); ++k) {
            auto d = ds[k];
            if (d[1] == 4) {
                if (d[3] == 0 || settings_.empty()) settings_.emplace_back();
                settings_.back().push_back({});
                auto& s = settings_.back().back();
                s.desc = libusb_interface_descriptor{9, 4, d[2], d[3], d[4], d[5], d[6], d[7], d[8],
                                                     nullptr, nullptr, 0};
            } else if (d[1] == 5 && !settings_.empty()) {
                auto& s = settings_.back().back();
                libusb_endpoint_descriptor e{};
                e.bLength = d[0];
                e.bDescriptorType = 5;
                e.bEndpointAddress = d[2];
                e.bmAttributes = d[3];
                e.wMaxPacketSize = static_cast<std::uint16_t>(d[4] | d[5] << 8);
                e.bInterval = d[6];
                s.endpoints.push_back(e);
                s.endpoint_extra.emplace_back();
            } else {
                auto& extra = settings_.empty() ? config_extra_
                              : settings_.back().back().endpoints.empty()
                                  ? settings_.back().back().extra
                                  : settings_.back().back().endpoint_extra.back();
                extra.insert(extra.end(), d.begin(), d.end());
            }
        }
        // Pass 2: point libusb's records at what was gathered.
        config_.extra = config_extra_.data();
        config_.extra_length = static_cast<int>(config_extra_.size());
        for (auto& iface : settings_) {
            auto& alts = descs_.emplace_back();
            for (auto& s : iface) {
                for (std::size_t e = 0; e < s.endpoints.size(); ++e) {
                    s.endpoints[e].extra = s.endpoint_extra[e].data();
                    s.endpoints[e].extra_length = static_cast<int>(s.endpoint_extra[e].size());
                }
                s.desc.endpoint = s.endpoints.data();
                s.desc.extra = s.extra.data();
                s.desc.extra_length = static_cast<int>(s.extra.size());
                alts.push_back(s.desc);
            }
        }
        for (auto& alts : descs_) {
            interfaces_.push_back(libusb_interface{alts.data(), static_cast<int>(alts.size())});
        }
        config_.bNumInterfaces = static_cast<std::uint8_t>(interfaces_.size());
        config_.interface = interfaces_.data();
    }

    const libusb_config_descriptor& get() const { return config_; }

private:
    struct Setting {
        libusb_interface_descriptor desc{};
        std::vector<std::uint8_t> extra;
        std::vector<libusb_endpoint_descriptor> endpoints;
        std::vector<std::vector<std::uint8_t>> endpoint_extra;
    };
    std::vector<std::uint8_t> bytes_;
    libusb_config_descriptor config_{};
    std::vector<std::uint8_t> config_extra_;
    std::vector<std::vector<Setting>> settings_;
    std::vector<std::vector<libusb_interface_descriptor>> descs_;
    std::vector<libusb_interface> interfaces_;
};

}  // namespace

TEST(UsbLibusb, RawConfigurationsRebuildTheDeviceBytesForTheSharedWalks) {
    for (const auto& c : usb_cases::cases()) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < c.configurations.size(); ++i) {
            Parsed parsed(c.configurations[i]);
            auto raw = usb::detail::raw_configuration(parsed.get());
            EXPECT_EQ(raw, c.configurations[i]);
            EXPECT_EQ(usb::interfaces(raw), c.interfaces[i]);
        }
    }
}

TEST(UsbLibusb, StartsListsAndRefusesToOpenAnUnknownDevice) {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
    auto backend = usb::make_libusb_backend();
    EXPECT_EQ(backend->name(), "libusb");
    auto listed = runtime.block_on(backend->list());
    ASSERT_TRUE(listed.has_value());
    // Whatever the machine has: an error only when libusb itself cannot start here.
    if (!listed->has_value()) GTEST_SKIP() << "libusb cannot start here: " << listed->error().text();
    usb::DeviceInfo unknown;
    unknown.id = 999999;
    auto opened = runtime.block_on(backend->open(unknown));
    ASSERT_TRUE(opened.has_value());
    ASSERT_FALSE(opened->has_value());
    EXPECT_EQ(opened->error().kind, usb::Error::Kind::Disconnected);
}

TEST(UsbLibusb, AFailedHotplugRegistrationIsReportedAndTheWatchGoesOn) {
    klog::ScopedCapture capture;
    // libusb refuses a vendor id outside 16 bits: a real registration failure.
    auto backend = usb::make_libusb_backend(
        usb::LibusbOptions{.hotplug = true, .poll_interval = 20ms, .hotplug_vendor = 0x10000});
    auto watch = backend->watch();
    ASSERT_TRUE(watch.has_value()) << watch.error().text();
    auto warned =
        capture->records_with("USB hot-plug registration failed, comparing the device list instead");
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, klog::Level::Warn);
        EXPECT_FALSE(warned[0].field_text("error").empty());
    }
    // The watch compares the list instead, and ends when released.
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
    auto next = runtime.spawn(watch->next());
    EXPECT_FALSE(next.join_for(100ms).has_value()) << "nothing changes on this machine";
    next.abort();
    next.join();
}
