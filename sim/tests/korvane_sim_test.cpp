// The simulated Korvane as a host sees it: frames written by hand on its bulk OUT endpoint and
// its replies read from the IN endpoint, through the simulated bus. These pin down what the
// simulator itself does (its System requests, update checks, restarts and faults), so that the
// device link's tests can rely on it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "korvane/hw/simbus.hpp"
#include "korvane/hw/usb.hpp"
#include "korvane/sim/harness.hpp"

using namespace std::chrono_literals;
using testing::ElementsAre;

namespace json = korvane::json;
namespace rt = korvane::rt;
namespace sim = korvane::sim;
namespace simbus = korvane::simbus;
namespace usb = korvane::usb;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto kGuard = 10s;

struct Reply {
    std::uint8_t flags = 0;  // byte 0 of the header
    std::uint8_t status = 0;
    Bytes body;
    std::vector<Bytes> inner;  // payloads of inner frames before the final one
};

Bytes le16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes key(std::uint8_t command) {
    return {0, command};
}

// A host on the simulated bus with one board opened and claimed.
struct Host {
    sim::Simulator sim;
    std::shared_ptr<simbus::Client> client = simbus::Client::create(sim.socket_path());
    std::shared_ptr<usb::Backend> backend = usb::make_sim_backend(client);
    rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
    std::optional<usb::BulkReader> in;
    std::optional<usb::BulkWriter> out;
    Bytes rx;
    std::uint8_t next_id = 0;

    template <typename T>
    T run(rt::Async<T> op) {
        auto r = rt.spawn(std::move(op)).join_for(kGuard);
        if (!r || !r->has_value()) throw std::runtime_error("the operation did not end");
        return std::move(**r);
    }

    std::optional<usb::DeviceInfo> listed(std::string_view board) {
        auto id = sim.device_id(board);
        auto all = run(backend->list());
        if (!all) throw std::runtime_error(all.error().text());
        for (auto& d : *all) {
            if (id && d.id == *id) return d;
        }
        return std::nullopt;
    }

    void open(std::string_view board) {
        in.reset();
        out.reset();
        rx.clear();
        auto info = listed(board);
        if (!info) throw std::runtime_error("the board is not listed");
        auto dev = run(backend->open(*info));
        if (!dev) throw std::runtime_error(dev.error().text());
        auto iface = run(dev->claim_interface(0));
        if (!iface) throw std::runtime_error(iface.error().text());
        auto w = iface->bulk_out(0x01);
        auto r = iface->bulk_in(0x81);
        if (!w || !r) throw std::runtime_error("no endpoints");
        out.emplace(std::move(*w));
        in.emplace(std::move(*r));
    }

    void send(std::uint8_t id, const Bytes& payload) {
        Bytes frame =
            cat({Bytes{1, id}, le16(static_cast<std::uint16_t>(payload.size())), payload});
        if (!run(out->write(frame)) || !run(out->submit_end())) throw std::runtime_error("write");
    }

    // The next frame from the device, or none within `limit`.
    std::optional<std::pair<std::uint8_t, Bytes>> frame(rt::Duration limit = kGuard) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (rx.size() >= 4 && rx.size() >= 4u + (rx[2] | rx[3] << 8)) {
                std::size_t total = 4u + (rx[2] | rx[3] << 8);
                Bytes f(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(total));
                rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(total));
                return std::pair{f[0], Bytes(f.begin() + 1, f.end())};
            }
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= rt::Duration::zero()) return std::nullopt;
            Bytes buf(8192);
            auto n = run(in->read_for(buf, left));
            if (!n) {
                if (n.error().kind == usb::Error::Kind::TimedOut) return std::nullopt;
                throw std::runtime_error(n.error().text());
            }
            rx.insert(rx.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    }

    // Sends one request and reads its reply (inner frames first).
    std::optional<Reply> request(const Bytes& payload, rt::Duration limit = kGuard) {
        std::uint8_t id = ++next_id;
        send(id, payload);
        Reply reply;
        for (;;) {
            auto f = frame(limit);
            if (!f) return std::nullopt;
            // f->second: [id, len lo, len hi, payload...]
            EXPECT_EQ(f->second[0], id);
            Bytes p(f->second.begin() + 3, f->second.end());
            if (f->first & 0x10) {
                reply.inner.push_back(std::move(p));
                continue;
            }
            reply.flags = f->first;
            EXPECT_GE(p.size(), 2u);
            reply.status = p[0];
            reply.body.assign(p.begin() + 2, p.end());
            return reply;
        }
    }

    Reply ok(const Bytes& payload) {
        auto r = request(payload);
        if (!r) throw std::runtime_error("no reply");
        EXPECT_EQ(r->status, 0);
        return *r;
    }
};

// An application image of the chip with an app descriptor declaring `version`.
Bytes image(std::string_view version, std::size_t size) {
    Bytes img(size, 0xA5);
    img[0] = 0xE9;
    Bytes magic = le32(0xABCD5432);
    std::copy(magic.begin(), magic.end(), img.begin() + 32);
    std::fill(img.begin() + 48, img.begin() + 80, 0);
    std::copy(version.begin(), version.end(), img.begin() + 48);
    return img;
}

std::uint32_t crc(const Bytes& b) {
    return static_cast<std::uint32_t>(
        ::crc32(::crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

Bytes prepare(const Bytes& img, std::optional<std::uint32_t> crc_value = {}) {
    return cat({key(10), le32(crc_value.value_or(crc(img))), Bytes(32, 0),
                le32(static_cast<std::uint32_t>(img.size())), Bytes{2}});
}

Bytes block(std::uint32_t offset, const Bytes& img, std::size_t from, std::size_t n) {
    Bytes out = cat({key(11), le32(offset)});
    auto first = img.begin() + static_cast<std::ptrdiff_t>(from);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n));
    return out;
}

}  // namespace

TEST(KorvaneSim, AnswersTheSystemRequestsOfOpeningADevice) {
    Host h;
    h.sim.add({.name = "a", .mac = "02:11:22:33:44:55", .version = "2.5.11", .protocol = 7});
    h.open("a");
    auto versions = h.ok(key(3));
    ASSERT_GE(versions.body.size(), 10u);
    EXPECT_EQ(Bytes(versions.body.begin(), versions.body.begin() + 10),
              (Bytes{2, 0, 5, 0, 11, 0, 0, 0, 7, 0}));

    auto endpoints = h.ok(key(24));
    ASSERT_EQ(endpoints.body.size() % 6, 0u);
    std::map<std::uint16_t, std::uint32_t> table;
    for (std::size_t i = 0; i < endpoints.body.size(); i += 6) {
        auto& b = endpoints.body;
        table[static_cast<std::uint16_t>(b[i] | b[i + 1] << 8)] =
            static_cast<std::uint32_t>(b[i + 2] | b[i + 3] << 8 | b[i + 4] << 16 | b[i + 5] << 24);
    }
    EXPECT_EQ(table.at(0x1900), 0x72386E9Fu);
    EXPECT_EQ(table.at(0x1B00), 0xCFE1155Bu);
    EXPECT_EQ(table.at(0x1C00), 0x168AE293u);
    EXPECT_EQ(table.at(0x1D00), 0xCFE1155Bu);
    EXPECT_EQ(table.at(0x1E00), 0x84BC9ABAu);

    EXPECT_EQ(h.ok(key(25)).body.size(), 64u);
    auto info = h.ok(key(18));
    ASSERT_GE(info.body.size(), 58u);
    EXPECT_EQ(Bytes(info.body.begin(), info.body.begin() + 6),
              (Bytes{2, 0x11, 0x22, 0x33, 0x44, 0x55}));

    h.ok(cat({key(30), Bytes{10}}));
    EXPECT_EQ(h.request(key(31))->status, 255) << "a request it does not serve";
    EXPECT_EQ(h.request(cat({Bytes{1, 1}}))->status, 255) << "another service";

    // The firmware's serial number is the name-based UUID of its MAC.
    h.sim.add({.name = "zero", .mac = "00:00:00:00:00:00"});
    EXPECT_EQ(h.sim.state("zero").find("serial")->as_string(),
              "b0c9e307-997b-5295-ae34-247e5aae50db");
    EXPECT_THAT(h.sim.requests("a"), ElementsAre("GetVersions", "GetEndpoints", "GetBootImages",
                                                 "GetSystemInfo", "Identify", "0x1f00", "0x0101"));
}

TEST(KorvaneSim, AWrittenImageThatChecksOutRunsAfterTheRestart) {
    Host h;
    h.sim.add({.name = "a", .version = "1.0.0", .reboot_ms = 50});
    h.open("a");
    Bytes img = image("v2.1.3", 3840 + 100);
    ASSERT_GE(img.size(), 80u);
    auto window = h.ok(prepare(img));
    EXPECT_THAT(window.body, ElementsAre(4));
    h.ok(block(0, img, 0, 3840));
    h.ok(block(3840, img, 3840, 100));
    h.ok(key(12));
    EXPECT_EQ(h.sim.version("a"), "1.0.0") << "the new image runs from the next start";
    std::uint64_t before = *h.sim.device_id("a");

    h.ok(key(9));
    h.sim.wait_until("a", [&](const json::Value& s) {
        return s.find("plugged")->as_bool() == true && s.find("device")->as_u64() != before;
    });
    EXPECT_EQ(h.sim.version("a"), "2.1.3");
    EXPECT_FALSE(h.listed("a")->id == before);
    h.open("a");
    auto versions = h.ok(key(3));
    EXPECT_EQ(Bytes(versions.body.begin(), versions.body.begin() + 8),
              (Bytes{2, 0, 1, 0, 3, 0, 0, 0}));
}

TEST(KorvaneSim, TheUpdateIsCheckedByItsLengthCrcAndBlockOrder) {
    Host h;
    h.sim.add({.name = "a", .version = "1.0.0"});
    h.open("a");
    Bytes img = image("2.0.0", 128);

    EXPECT_EQ(h.request(block(0, img, 0, 64))->status, 3) << "a block before PrepareUpdate";
    EXPECT_EQ(h.request(key(12))->status, 3) << "FinaliseUpdate before PrepareUpdate";

    h.ok(prepare(img, crc(img) ^ 1));
    h.ok(block(0, img, 0, 64));
    h.ok(block(64, img, 64, 64));
    EXPECT_EQ(h.request(key(12))->status, 5) << "a CRC that does not match";

    h.ok(prepare(img));
    EXPECT_EQ(h.request(block(16, img, 16, 16))->status, 10) << "a block out of order";
    h.ok(block(0, img, 0, 32));
    EXPECT_EQ(h.request(block(32, img, 32, 5))->status, 4) << "not a multiple of 16, not the last";
    EXPECT_EQ(h.request(key(12))->status, 5) << "short of its length";
    EXPECT_EQ(h.request(cat({key(10), Bytes(40, 0)}))->status, 1) << "a PrepareUpdate of 40 bytes";

    // An image of a length that is not a multiple of 16 ends with a short block.
    Bytes odd = image("2.0.1", 100);
    h.ok(prepare(odd));
    h.ok(block(0, odd, 0, 96));
    h.ok(block(96, odd, 96, 4));
    h.ok(key(12));
    EXPECT_EQ(h.sim.state("a").find("pending")->as_string(), "2.0.1");
}

TEST(KorvaneSim, RestartIntoBootTakesTheBoardOffTheBus) {
    Host h;
    h.sim.add({.name = "a"});
    h.open("a");
    h.ok(key(8));
    h.sim.wait_until("a",
                     [](const json::Value& s) { return s.find("plugged")->as_bool() == false; });
    json::Value s = h.sim.state("a");
    EXPECT_EQ(s.find("boot_mode")->as_bool(), true);
    EXPECT_FALSE(h.listed("a").has_value());
}

TEST(KorvaneSim, NetworkSettingsAreValidatedAppliedAndReset) {
    Host h;
    h.sim.add({.name = "a", .mac = "02:00:00:00:00:01"});
    h.open("a");
    auto get = h.ok(key(27));
    ASSERT_EQ(get.body.size(), 203u);
    EXPECT_EQ(get.body[34], 1) << "the name is the default";
    EXPECT_EQ(get.body[100], 0) << "access point mode";
    EXPECT_EQ(get.body[198], 1) << "running its access point";

    auto field = [](std::string_view text, std::size_t capacity) {
        Bytes f{static_cast<std::uint8_t>(text.size())};
        f.insert(f.end(), text.begin(), text.end());
        f.resize(capacity + 1, 0);
        return f;
    };
    auto change = [&](std::uint8_t flags, std::string_view name, std::uint8_t mode,
                      std::string_view ssid, std::string_view password) {
        return cat({key(28), Bytes{flags}, field(name, 29), field("", 63), Bytes{mode},
                    field(ssid, 32), field(password, 63)});
    };
    EXPECT_EQ(h.request(change(0x04, "", 1, "", ""))->status, 24) << "Station with nowhere to join";
    EXPECT_EQ(h.request(change(0x01, "Bad\x01", 0, "", ""))->status, 22);
    EXPECT_EQ(h.request(change(0x08, "", 0, "Garage", "short"))->status, 23);

    auto set = h.ok(change(0x0D, "Board", 1, "Garage", ""));
    ASSERT_EQ(set.body.size(), 203u);
    EXPECT_EQ(set.body[4], 5);
    EXPECT_EQ(std::string(set.body.begin() + 5, set.body.begin() + 10), "Board");
    EXPECT_EQ(set.body[34], 0);
    EXPECT_EQ(set.body[100], 1);
    EXPECT_EQ(std::string(set.body.begin() + 102, set.body.begin() + 108), "Garage");
    EXPECT_EQ(set.body[198], 3) << "joined";
    EXPECT_EQ(Bytes(set.body.begin() + 199, set.body.end()), (Bytes{192, 168, 1, 20}));

    auto reset = h.ok(key(29));
    EXPECT_EQ(Bytes(reset.body.begin(), reset.body.begin() + 4),
              Bytes(get.body.begin(), get.body.begin() + 4));
    EXPECT_EQ(reset.body, get.body);
}

TEST(KorvaneSim, FaultsChangeTheRepliesTheTestAskedFor) {
    Host h;
    h.sim.add({.name = "a"});
    h.open("a");
    h.sim.fault("a", {.kind = "status", .request = "GetEndpoints", .status = 255, .times = 1});
    EXPECT_EQ(h.request(key(24))->status, 255);
    EXPECT_EQ(h.request(key(24))->status, 0) << "used up";

    h.sim.fault("a", {.kind = "short", .request = "GetVersions", .length = 9, .times = 1});
    EXPECT_EQ(h.request(key(3))->body.size(), 9u);
    h.sim.fault("a", {.kind = "overload", .request = "Identify", .times = 1});
    EXPECT_EQ(h.request(cat({key(30), Bytes{10}}))->flags & 0x20, 0x20);
    h.sim.fault("a", {.kind = "inner", .request = "GetBootImages", .count = 2, .times = 1});
    auto inner = h.request(key(25));
    EXPECT_EQ(inner->inner.size(), 2u);
    EXPECT_EQ(inner->body.size(), 64u);

    h.sim.layout("a", "GetBootImages", 0x12345678);
    auto table = h.ok(key(24)).body;
    bool found = false;
    for (std::size_t i = 0; i < table.size(); i += 6) {
        if (table[i] == 0 && table[i + 1] == 25) {
            found = true;
            EXPECT_EQ(Bytes(table.begin() + i + 2, table.begin() + i + 6), le32(0x12345678));
        }
    }
    EXPECT_TRUE(found);

    h.sim.fault("a", {.kind = "silence", .request = "GetVersions", .times = 1});
    EXPECT_FALSE(h.request(key(3), 200ms).has_value());
    EXPECT_TRUE(h.request(key(3)).has_value());

    // Held: the reply comes once the test clears the faults, and not before.
    h.sim.fault("a", {.kind = "hold", .request = "GetVersions", .times = 1});
    const std::uint8_t held_id = h.next_id + 1;
    EXPECT_FALSE(h.request(key(3), 200ms).has_value());
    h.sim.clear_faults("a");
    auto released = h.frame();
    ASSERT_TRUE(released.has_value()) << "the held reply never came";
    EXPECT_EQ(released->second[0], held_id);
    EXPECT_TRUE(h.request(key(3)).has_value());

    // Unplugged in the middle of the request: the OUT transfer carrying it fails.
    h.sim.fault("a", {.kind = "unplug", .request = "GetVersions"});
    Bytes frame = cat({Bytes{1, 99}, le16(2), key(3)});
    ASSERT_TRUE(h.run(h.out->write(frame)).has_value());
    ASSERT_TRUE(h.run(h.out->submit_end()).has_value());
    auto flushed = h.run(h.out->flush());
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().text(), "simulated bus: no device");
}

TEST(KorvaneSim, APacedLinkCarriesTransfersInOrderAtItsRate) {
    Host h;
    h.sim.add({.name = "a", .out_rate = 100'000});
    h.open("a");
    // Five Echo requests of 4,000 bytes each: 20,030 bytes of frames, 0.2 s on the link at least.
    auto started = std::chrono::steady_clock::now();
    for (std::uint8_t i = 1; i <= 5; ++i) {
        Bytes payload = cat({key(1), Bytes(4000, i)});
        h.send(i, payload);
    }
    for (std::uint8_t i = 1; i <= 5; ++i) {
        auto f = h.frame();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->second[0], i) << "answered in the order sent";
        Bytes body(f->second.begin() + 5, f->second.end());
        EXPECT_EQ(body, Bytes(4000, i));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_THAT(h.sim.out_transfers("a"), ElementsAre(4006, 4006, 4006, 4006, 4006));

    // A transfer still crossing comes back cancelled, and the device never takes it.
    h.sim.set("a", R"("out_rate":1000)");
    Bytes payload = cat({key(1), Bytes(4000, 9)});
    Bytes frame = cat({Bytes{1, 9}, le16(static_cast<std::uint16_t>(payload.size())), payload});
    ASSERT_TRUE(h.run(h.out->write(frame)).has_value());
    ASSERT_TRUE(h.run(h.out->submit_end()).has_value());
    EXPECT_EQ(h.out->cancel_and_drain(2s), 0u);
    EXPECT_EQ(h.sim.out_transfers("a").size(), 5u);
}

TEST(KorvaneSim, InputWaitingAtOpenIsReadBeforeAnythingElse) {
    Host h;
    h.sim.add({.name = "a", .plugged = false});
    Bytes old_reply = cat({Bytes{1, 200}, le16(2), Bytes{0, 0}});
    h.sim.stale("a", {old_reply, old_reply});
    h.sim.plug("a");
    h.open("a");
    auto f1 = h.frame();
    auto f2 = h.frame();
    ASSERT_TRUE(f1 && f2);
    EXPECT_EQ(f1->second[0], 200);
    EXPECT_EQ(h.sim.state("a").find("stale_left")->as_u64(), 0u);
    h.ok(key(3));
}

TEST(KorvaneSim, ASimulatorThatEndedIsAnErrorOfTheNextCommand) {
    sim::Simulator simulator;
    simulator.command(R"({"cmd":"stop"})");
    // However far the program has got with ending, the test process lives on to see the error.
    for (int i = 0; i < 50; ++i) {
        EXPECT_THROW(simulator.command(R"({"cmd":"boards"})"), sim::SimulatorError);
        std::this_thread::sleep_for(10ms);
    }
}
