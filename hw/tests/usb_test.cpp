// The USB layer through the simulated bus: listing, hot-plug, opening and claiming, the buffered
// endpoints with their queued transfers, zero-length packets, time limits and cancellation,
// unplugging and a broken bus. The bus is the project's simulator, run as a child process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <numeric>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "korvane/core/log.hpp"
#include "korvane/hw/simbus.hpp"
#include "korvane/hw/usb.hpp"
#include "korvane/sim/harness.hpp"
#include "usb_test_cases.hpp"

using namespace std::chrono_literals;
using korvane::rt::Async;
using korvane::usb::Error;
using testing::ElementsAre;
using testing::StartsWith;

namespace rt = korvane::rt;
namespace usb = korvane::usb;
namespace sim = korvane::sim;
namespace simbus = korvane::simbus;
namespace klog = korvane::log;

namespace {

// Runs the USB layer end to end: a test adds boards to a simulator, reaches them through a backend
// that talks over the bus client, and compares what the USB calls return with what the simulator
// recorded. `Bus` ties these parts together, and its `run` turns a coroutine into a blocking call
// with this limit, so test bodies read in sequence. Endpoint tests follow one path: add a board,
// claim its interface, open a bulk reader or writer, then move data or cause a fault. A few tests
// need no simulator and check descriptor parsing, location text or a missing socket.
constexpr auto kGuard = 10s;

// The simulator, a client of its bus, the simulated-bus backend and a runtime to await in.
struct Bus {
    // Members are built in this order because each needs the one before: the client takes the
    // simulator's socket path and the backend takes the client. Destruction runs in reverse, so
    // the runtime goes first, while the objects its tasks use still exist. The simulator sits
    // behind a pointer so that a test can stop it early and keep the rest.
    std::unique_ptr<sim::Simulator> sim = std::make_unique<sim::Simulator>();
    std::shared_ptr<simbus::Client> client = simbus::Client::create(sim->socket_path());
    std::shared_ptr<usb::Backend> backend = usb::make_sim_backend(client);
    rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};

    // Spawns the operation on the runtime and blocks the calling thread until it ends. It must
    // therefore be called from the test's thread and not from a coroutine of this runtime, where
    // it would hold up a worker.
    template <typename T>
    T run(Async<T> op) {
        auto task = rt.spawn(std::move(op));
        auto r = task.join_for(kGuard);
        if (!r) {
            // The coroutine may hold references to the test's locals, such as a read buffer. It is
            // aborted and joined before the exception unwinds them.
            task.abort();
            ADD_FAILURE() << "hang guard";
            task.join();
            throw std::runtime_error("hang guard");
        }
        if (!r->has_value()) throw std::runtime_error("the task ended: " + r->error().message);
        // The first star opens the result of the timed join, the second the result of the task.
        // What remains is the operation's own value, often an `std::expected` that the caller
        // still has to check.
        return std::move(**r);
    }

    std::vector<usb::DeviceInfo> list() {
        auto r = run(backend->list());
        // The streamed text is evaluated only when the check fails, so `error()` is not called on
        // a successful result.
        EXPECT_TRUE(r.has_value()) << r.error().text();
        return r ? *r : std::vector<usb::DeviceInfo>{};
    }

    usb::DeviceInfo device(std::string_view board) {
        // A board without an id matches nothing, and the function then throws instead of returning
        // an empty description.
        auto id = sim->device_id(board);
        for (auto& d : list()) {
            if (id && d.id == *id) return d;
        }
        throw std::runtime_error("board not listed");
    }

    // Only the interface is returned. The opened device handle is destroyed at the end of this
    // function, so the interface and the endpoints opened from it must work without it.
    usb::Interface claim(std::string_view board, std::uint8_t number = 0) {
        usb::DeviceInfo info = device(board);
        auto dev = run(backend->open(info));
        if (!dev) throw std::runtime_error(dev.error().text());
        auto i = run(dev->claim_interface(number));
        if (!i) throw std::runtime_error(i.error().text());
        return *i;
    }
};

// The fill byte lets a test tell which frame its data came from.
std::vector<std::uint8_t> frame(std::size_t length, std::uint8_t fill = 0x5A) {
    return std::vector<std::uint8_t>(length, fill);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Descriptors (plain code over bytes; the libusb tests walk the same cases)

TEST(UsbDescriptors, InterfacesAndTheirEndpointsInDescriptorOrder) {
    for (const auto& c : usb_cases::cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.configurations.size(), c.interfaces.size());
        for (std::size_t i = 0; i < c.configurations.size(); ++i) {
            EXPECT_EQ(usb::interfaces(c.configurations[i]), c.interfaces[i]);
        }
        // The concatenation the bus sends comes apart into the same configurations.
        std::vector<std::uint8_t> all;
        // The configurations are joined without any separator. Each one's header holds its total
        // length, and that alone tells the splitter where the next begins.
        for (const auto& cfg : c.configurations) all.insert(all.end(), cfg.begin(), cfg.end());
        EXPECT_EQ(usb::split_configurations(all), c.configurations);
    }
}

TEST(UsbDescriptors, MalformedBytesEndTheWalkInsteadOfOverrunning) {
    using usb_cases::ep;
    using usb_cases::iface;
    // The helper puts a configuration header before the interface and the endpoint, so `good`
    // holds three descriptors.
    auto good = usb_cases::config(1, {iface(0, 0, 0xFF, 0, 0, 2), usb_cases::ep(0x01, 2, 64)});
    // A zero length in the middle stops the walk there; a length past the end is not read.
    auto broken = good;
    // The added descriptor starts with length 0, so the walk could not move past it. It stops
    // there, and the count stays at the three of `good`.
    broken.insert(broken.end(), {0, 5, 0x81, 2, 64, 0, 0});
    EXPECT_EQ(usb::descriptors(broken).size(), 3u);
    auto overrun = good;
    // This one claims 7 bytes but only 4 are there, so it is not taken as a second endpoint.
    overrun.insert(overrun.end(), {7, 5, 0x81, 2});
    EXPECT_EQ(usb::interfaces(overrun)[0].endpoints.size(), 1u);
    // Short interface and endpoint descriptors are not taken for what their type says.
    auto shorts = usb_cases::config(1, {std::vector<std::uint8_t>{8, 4, 0, 0, 1, 0xFF, 0, 0},
                                        std::vector<std::uint8_t>{6, 5, 0x01, 2, 64, 0}});
    // A full interface descriptor has 9 bytes and a full endpoint descriptor 7. These have 8 and
    // 6, so neither counts and no interface comes out.
    EXPECT_TRUE(usb::interfaces(shorts).empty());

    // Bytes 2 and 3 hold the total length with the low byte first: 40 and 0 give 40, while only
    // five bytes are present. In the next check the second byte is 4 where a configuration has 2.
    EXPECT_FALSE(usb::split_configurations(std::vector<std::uint8_t>{9, 2, 40, 0, 1}).has_value())
        << "a total length past the end";
    EXPECT_FALSE(usb::split_configurations(std::vector<std::uint8_t>{9, 4, 9, 0}).has_value())
        << "not a configuration descriptor";
    // No bytes at all is a valid list of no configurations, not an error.
    EXPECT_EQ(usb::split_configurations({})->size(), 0u);
}

TEST(UsbDescriptors, EndpointsAreFoundInAnyAlternateSettingOfTheInterface) {
    usb::DeviceInfo d;
    d.configurations = usb_cases::cases()[1].configurations;
    // The arguments are the interface number and the endpoint address. Bit 7 of an address marks
    // the direction towards the host, so 0x82 is endpoint 2 IN and 0x04 would be endpoint 4 OUT.
    auto e = usb::find_endpoint(d, 0, 0x82);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->max_packet_size, 512);
    EXPECT_TRUE(e->is_in());
    EXPECT_EQ(e->transfer_type(), usb::TransferType::Bulk);
    EXPECT_EQ(usb::find_endpoint(d, 0, 0x83)->transfer_type(), usb::TransferType::Interrupt);
    EXPECT_FALSE(usb::find_endpoint(d, 1, 0x82).has_value());
    EXPECT_FALSE(usb::find_endpoint(d, 0, 0x04).has_value());
}

TEST(UsbDeviceInfo, LocationIsTheBusAndThePortChain) {
    usb::DeviceInfo d;
    // A hyphen joins the bus to the first port and dots join further ports, so bus 1 with ports 3
    // and 2 gives "1-3.2", and a single port 7 gives "1-7".
    d.bus_id = "1";
    d.ports = {3, 2};
    EXPECT_EQ(d.location(), "1-3.2");
    d.ports = {7};
    EXPECT_EQ(d.location(), "1-7");
    EXPECT_THAT(d.describe(), testing::HasSubstr("ports: [7]"));
}

// ---------------------------------------------------------------------------------------------
// Listing and hot-plug

TEST(UsbSim, ListsEveryPluggedDeviceWithItsDescription) {
    Bus bus;
    bus.sim->add({.name = "a",
                  .serial = "4CB3A3E2B77A4C6D9F2C0A1B2C3D4E5F",
                  .bcd_device = 0x1000,
                  .bus = 1,
                  .ports = std::vector<std::uint8_t>{3, 2}});
    bus.sim->add({.name = "boot",
                  .inert = true,
                  .no_serial = true,
                  .product = 0x1001,
                  .bus = 2,
                  .ports = std::vector<std::uint8_t>{1}});
    // This board exists in the simulator but is not plugged in, so the list has two devices and
    // not three.
    bus.sim->add({.name = "off", .plugged = false});

    auto devices = bus.list();
    ASSERT_EQ(devices.size(), 2u);
    // Using indexes relies on the list following the order in which the boards were added.
    const auto& a = devices[0];
    EXPECT_EQ(a.id, bus.sim->device_id("a"));
    // Board "a" sets neither a vendor nor a product id, so these are the simulator's defaults.
    // Board "boot" replaces only the product id.
    EXPECT_EQ(a.vendor_id, 0x303A);
    EXPECT_EQ(a.product_id, 0x834E);
    EXPECT_EQ(a.bcd_device, 0x1000);
    EXPECT_EQ(a.location(), "1-3.2");
    EXPECT_EQ(a.serial_number, "4CB3A3E2B77A4C6D9F2C0A1B2C3D4E5F");
    EXPECT_EQ(a.manufacturer, "Korvane");
    ASSERT_EQ(a.configurations.size(), 1u);
    EXPECT_EQ(usb::interfaces(a.configurations[0])[0].class_code, 0xFF);

    EXPECT_EQ(devices[1].product_id, 0x1001);
    // A device without a serial number reports no value, which differs from an empty text.
    EXPECT_FALSE(devices[1].serial_number.has_value());
    EXPECT_EQ(devices[1].location(), "2-1");
    EXPECT_NE(devices[0].id, devices[1].id);
}

TEST(UsbSim, TheWatchReportsArrivalsAndDeparturesInOrder) {
    Bus bus;
    bus.sim->add({.name = "a"});
    auto watch = bus.backend->watch();
    ASSERT_TRUE(watch.has_value()) << watch.error().text();
    // Make sure the subscription is in place before the bus changes.
    bus.list();
    // The id is taken while the board is still plugged in. It is needed later to recognise the
    // departure, and to show that the board comes back under another id.
    std::uint64_t first = *bus.sim->device_id("a");
    bus.sim->add({.name = "b", .ports = std::vector<std::uint8_t>{4}});
    bus.sim->unplug("a");

    // Board "a" was there before the watch began, so the first event is the arrival of "b" and not
    // of "a".
    auto arrived = bus.run(watch->next());
    ASSERT_TRUE(arrived.has_value());
    EXPECT_EQ(arrived->kind, usb::HotplugEvent::Kind::Arrived);
    EXPECT_EQ(arrived->id, bus.sim->device_id("b"));
    EXPECT_EQ(arrived->device.location(), "1-4");
    auto left = bus.run(watch->next());
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->kind, usb::HotplugEvent::Kind::Left);
    EXPECT_EQ(left->id, first);

    // A board that comes back is a new device.
    bus.sim->plug("a");
    auto back = bus.run(watch->next());
    ASSERT_TRUE(back.has_value());
    EXPECT_NE(back->id, first);
}

// ---------------------------------------------------------------------------------------------
// Opening, claiming, endpoints

TEST(UsbSim, EndpointsOpenOnlyForTheirDirectionAndBulkType) {
    Bus bus;
    auto cfg = usb_cases::config(
        1,
        {usb_cases::iface(0, 0, 0xFF, 0, 0, 3), usb_cases::ep(0x81, usb_cases::kBulk, 64),
         usb_cases::ep(0x01, usb_cases::kBulk, 64), usb_cases::ep(0x82, usb_cases::kInterrupt, 8)});
    bus.sim->add({.name = "a", .config = cfg});
    auto i = bus.claim("a");
    // The endpoint exists but points the other way, so the error is Invalid. An interrupt endpoint
    // gives the same kind, while an address that the interface lacks gives NotFound.
    auto as_out = i.bulk_out(0x81);
    ASSERT_FALSE(as_out.has_value());
    EXPECT_EQ(as_out.error().kind, Error::Kind::Invalid);
    EXPECT_EQ(i.bulk_in(0x82).error().kind, Error::Kind::Invalid) << "an interrupt endpoint";
    EXPECT_EQ(i.bulk_in(0x83).error().kind, Error::Kind::NotFound);
    // Addresses 0x01 and 0x81 share the endpoint number and differ only in the direction bit, so
    // both can be opened on one interface.
    EXPECT_TRUE(i.bulk_out(0x01).has_value());
    EXPECT_TRUE(i.bulk_in(0x81).has_value());
}

TEST(UsbSim, ClaimingAMissingInterfaceAndOpeningAGoneDeviceFailWithTheBusText) {
    Bus bus;
    bus.sim->add({.name = "a"});
    // The description is kept and used again after the unplug, so the second open asks for a
    // device id that is no longer on the bus.
    auto info = bus.device("a");
    auto dev = bus.run(bus.backend->open(info));
    ASSERT_TRUE(dev.has_value());
    auto claimed = bus.run(dev->claim_interface(3));
    ASSERT_FALSE(claimed.has_value());
    EXPECT_THAT(claimed.error().text(), StartsWith("simulated bus: "));

    bus.sim->unplug("a");
    auto gone = bus.run(bus.backend->open(info));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text(), "simulated bus: no device");
    EXPECT_EQ(gone.error().kind, Error::Kind::Disconnected);
}

// ---------------------------------------------------------------------------------------------
// Buffered reading

TEST(UsbSim, TheReaderKeepsItsTransfersQueuedAtWholePackets) {
    struct Row {
        std::uint16_t max_packet;
        std::size_t transfer;
    };
    // The requested 5128 bytes are rounded up to whole packets: 81 packets of 64 make 5184, and 11
    // packets of 512 make 5632.
    for (Row row : {Row{64, 5184}, Row{512, 5632}}) {
        SCOPED_TRACE(row.max_packet);
        Bus bus;
        bus.sim->add({.name = "a", .max_packet = row.max_packet});
        auto i = bus.claim("a");
        auto reader = i.bulk_in(0x81, usb::TransferOptions{.transfer_size = 5128, .transfers = 4});
        ASSERT_TRUE(reader.has_value());
        EXPECT_EQ(reader->transfer_size(), row.transfer);
        EXPECT_EQ(reader->max_packet_size(), row.max_packet);
        // The transfers reach the simulator over the socket after `bulk_in` has returned, so the
        // test waits until all four have arrived before it compares their lengths.
        bus.sim->wait_until("a", [](const korvane::json::Value& s) {
            return s.find("in_lengths")->elements().size() == 4;
        });
        EXPECT_THAT(bus.sim->in_lengths("a"), testing::Each(row.transfer));
    }
}

TEST(UsbSim, ReadsHandOutEachTransferWholeAndResubmitIt) {
    Bus bus;
    bus.sim->add({.name = "a", .inert = true});
    // These frames are placed before the reader opens, so its first transfers find data waiting:
    // 10 bytes, then 3000, then a transfer with none.
    bus.sim->stale("a", {frame(10, 1), frame(3000, 2), {}});
    auto i = bus.claim("a");
    auto reader = i.bulk_in(0x81);
    ASSERT_TRUE(reader.has_value());

    std::vector<std::uint8_t> buf(1024);
    auto read = [&] { return bus.run(reader->read(buf)); };
    // The read returns 10 bytes although the buffer has room for more and another frame is
    // waiting. Data from two transfers is not merged into one read.
    EXPECT_EQ(read(), 10u);
    EXPECT_EQ(buf[0], 1);
    // A transfer longer than the buffer is finished by the next reads.
    EXPECT_EQ(read(), 1024u);
    EXPECT_EQ(read(), 1024u);
    // Two reads of 1024 leave 3000 - 2048 = 952 bytes, so the last byte of the frame is at index
    // 951.
    EXPECT_EQ(read(), 952u);
    EXPECT_EQ(buf[951], 2);
    EXPECT_EQ(read(), 0u) << "a zero-length transfer";
    // Finished transfers are submitted again through the bus, which takes a moment, so the test
    // waits for the count to reach four instead of looking once.
    bus.sim->wait_until("a", [](const korvane::json::Value& s) {
        return s.find("in_lengths")->elements().size() == 4;
    });
}

TEST(UsbSim, ATimedReadGivesTimedOutAndLeavesTheTransfersQueued) {
    Bus bus;
    bus.sim->add({.name = "a", .inert = true});
    auto i = bus.claim("a");
    auto reader = i.bulk_in(0x81);
    std::vector<std::uint8_t> buf(64);
    auto r = bus.run(reader->read_for(buf, 50ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::TimedOut);
    // The time limit ends only the wait. The four transfers stay with the bus, so the data that
    // comes next is picked up by the later read.
    EXPECT_EQ(reader->outstanding(), 4u);
    bus.sim->stale("a", {frame(5, 9)});
    auto later = bus.run(reader->read_for(buf, kGuard));
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(*later, 5u);
}

TEST(UsbSim, AnAbortedReadLosesNothing) {
    Bus bus;
    bus.sim->add({.name = "a", .inert = true});
    auto i = bus.claim("a");
    auto reader = i.bulk_in(0x81);
    std::vector<std::uint8_t> buf(64);
    auto task = bus.rt.spawn(reader->read(buf));
    // The timed join must run out here: it shows that the read is really waiting before it is
    // aborted.
    EXPECT_FALSE(task.join_for(50ms).has_value());
    task.abort();
    ASSERT_TRUE(task.join_for(kGuard).has_value());
    bus.sim->stale("a", {frame(7, 3)});
    // The frame arrives after the abort and goes whole to the next read, so the aborted one took
    // no bytes with it.
    EXPECT_EQ(bus.run(reader->read(buf)), 7u);
}

// The reader's owner may release it while one of its reads is suspended (a device link torn
// down under its read loop): the read then ends as cancelled and touches nothing of the reader.
TEST(UsbSim, ReleasingTheReaderUnderASuspendedReadEndsTheReadAsCancelled) {
    Bus bus;
    bus.sim->add({.name = "a", .inert = true});
    auto i = bus.claim("a");
    auto opened = i.bulk_in(0x81);
    ASSERT_TRUE(opened.has_value());
    // The reader moves to the heap so that a coroutine can destroy it by resetting its owner.
    auto reader = std::make_unique<usb::BulkReader>(std::move(*opened));

    // On one strand: the read runs until it waits, then the release runs.
    auto both =
        [](std::unique_ptr<usb::BulkReader>& owner) -> Async<std::expected<std::size_t, Error>> {
        // The buffer lives in the outer coroutine's frame. That frame waits for both operations,
        // so the buffer outlasts the read that points at it.
        std::vector<std::uint8_t> buf(64);
        auto ex = co_await asio::this_coro::executor;
        // A deferred operation does not start here but when the group is awaited. The read is
        // first in the group, so it is launched before the release.
        auto read = asio::co_spawn(ex, owner->read(buf), asio::experimental::deferred);
        // The lambda captures nothing and takes the owner as a parameter. A coroutine keeps its
        // parameters in its frame, whereas captures would stay in the lambda object.
        auto release = [](std::unique_ptr<usb::BulkReader>& r) -> Async<void> {
            r.reset();
            co_return;
        };
        auto released = asio::co_spawn(ex, release(owner), asio::experimental::deferred);
        auto group = asio::experimental::make_parallel_group(std::move(read), std::move(released));
        // Waiting for all matters: the release finishes first and must not make the group cancel
        // the read. The read has to end because its reader has gone.
        auto wait = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        auto [order, read_error, result, release_error] = co_await std::move(wait);
        // Failures that escape a coroutine arrive as exception pointers and are thrown again here.
        // The expected cancellation is not one of them; it is the error inside `result`.
        if (read_error) std::rethrow_exception(read_error);
        if (release_error) std::rethrow_exception(release_error);
        co_return std::move(result);
    };
    auto r = bus.run(both(reader));
    EXPECT_EQ(reader, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::Cancelled);
}

TEST(UsbSim, CancelAndDrainWaitsForEveryTransferAndBoundsEachWait) {
    Bus bus;
    bus.sim->add({.name = "a", .inert = true});
    auto i = bus.claim("a");
    auto reader = i.bulk_in(0x81);
    ASSERT_TRUE(reader.has_value());
    // The returned number is how many transfers are still out when the wait ends, so zero means
    // that all came back.
    EXPECT_EQ(reader->cancel_and_drain(kGuard), 0u);
    EXPECT_EQ(reader->outstanding(), 0u);
    std::vector<std::uint8_t> buf(64);
    // Draining is final for this reader: a later read is refused as cancelled and does not queue
    // new transfers.
    auto after = bus.run(reader->read(buf));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, Error::Kind::Cancelled);

    // A bus that never gives cancelled transfers back: each wait ends at its limit.
    bus.sim->fault("a", {.kind = "deaf_cancel"});
    auto deaf = i.bulk_in(0x81);
    ASSERT_TRUE(deaf.has_value());
    // With this fault none of the four transfers returns, so the call gives up after its short
    // limit and reports all four.
    EXPECT_EQ(deaf->cancel_and_drain(20ms), 4u);
}

// ---------------------------------------------------------------------------------------------
// Buffered writing

TEST(UsbSim, EachSubmittedWriteIsOneTransferWithAZeroLengthPacketOnWholePackets) {
    struct Row {
        std::uint16_t max_packet;
        std::vector<std::size_t> writes;
        std::vector<std::size_t> transfers;
    };
    // A transfer that ends on a packet border needs an empty one behind it to mark the end. With
    // packets of 64, 65 bytes end in a short packet and need none, while 128 bytes are exactly two
    // packets and get a 0. The write of 6000 fills the 5184-byte buffer once and leaves 816, which
    // is 12 packets and 48 bytes, so no empty transfer follows.
    const Row rows[] = {
        {64, {64}, {64, 0}},       {64, {65}, {65}},         {64, {63, 128}, {63, 128, 0}},
        {64, {5184}, {5184, 0}},  // the buffer filled and went by itself: a ZLP ends it
        {64, {6000}, {5184, 816}}, {512, {4096}, {4096, 0}}, {512, {4095, 512}, {4095, 512, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.writes));
        Bus bus;
        bus.sim->add({.name = "a", .inert = true, .max_packet = row.max_packet});
        auto i = bus.claim("a");
        auto writer = i.bulk_out(0x01);
        ASSERT_TRUE(writer.has_value());
        for (std::size_t n : row.writes) {
            auto bytes = frame(n);
            ASSERT_TRUE(bus.run(writer->write(bytes)).has_value());
            ASSERT_TRUE(bus.run(writer->submit_end()).has_value());
        }
        // Submitting does not wait for completion. The flush does, so the simulator's record is
        // complete when it is compared.
        ASSERT_TRUE(bus.run(writer->flush()).has_value());
        EXPECT_EQ(bus.sim->out_transfers("a"), row.transfers);
    }
}

TEST(UsbSim, TheWriterKeepsAtMostItsTransfersInFlight) {
    Bus bus;
    bus.sim->add({.name = "a", .inert = true});
    bus.sim->fault("a", {.kind = "hold_out"});
    auto i = bus.claim("a");
    // Transfers of 64 bytes match the size of each write, so every write fills a transfer. The
    // fault keeps the first two from completing, and the third finds no free slot.
    auto writer = i.bulk_out(0x01, usb::TransferOptions{.transfer_size = 64, .transfers = 2});
    ASSERT_TRUE(writer.has_value());
    auto bytes = frame(64);
    // The coroutine reaches the writer and the bytes through this lambda's captures, so the lambda
    // is kept in a variable that outlives the task.
    auto fill = [&]() -> Async<std::expected<void, Error>> {
        for (int k = 0; k < 3; ++k) {
            auto r = co_await writer->write(bytes);
            if (!r) co_return r;
        }
        co_return std::expected<void, Error>{};
    };
    auto task = bus.rt.spawn(fill());
    EXPECT_FALSE(task.join_for(100ms).has_value()) << "the third transfer waits for room";
    EXPECT_EQ(writer->outstanding(), 2u);
    task.abort();
    task.join();

    // Releasing it waits for the transfers at most as long as it is told, then cancels them.
    EXPECT_FALSE(writer->finish_blocking(20ms));
    EXPECT_EQ(writer->cancel_and_drain(kGuard), 0u);
}

TEST(UsbSim, FinishingAWriterSubmitsWhatIsBufferedAndWaitsForIt) {
    Bus bus;
    bus.sim->add({.name = "a", .inert = true});
    auto i = bus.claim("a");
    auto writer = i.bulk_out(0x01);
    auto bytes = frame(100);
    // The 100 bytes do not fill the buffer, so nothing has been submitted yet when the finish is
    // called.
    ASSERT_TRUE(bus.run(writer->write(bytes)).has_value());
    EXPECT_TRUE(writer->finish_blocking(kGuard));
    EXPECT_EQ(writer->outstanding(), 0u);
    EXPECT_THAT(bus.sim->out_transfers("a"), ElementsAre(100u));
}

// ---------------------------------------------------------------------------------------------
// Unplugging and a broken bus

TEST(UsbSim, AnUnplugEndsPendingReadsAndFailsLaterWrites) {
    Bus bus;
    bus.sim->add({.name = "a", .inert = true});
    auto i = bus.claim("a");
    auto reader = i.bulk_in(0x81);
    auto writer = i.bulk_out(0x01);
    std::vector<std::uint8_t> buf(64);
    auto pending = bus.rt.spawn(reader->read(buf));
    EXPECT_FALSE(pending.join_for(50ms).has_value());
    bus.sim->unplug("a");

    auto r = pending.join_for(kGuard);
    // Three results are nested here: the join ended in time, the task ran to its end without being
    // aborted or throwing, and the read itself returned an error.
    ASSERT_TRUE(r && r->has_value());
    ASSERT_FALSE(r->value().has_value());
    EXPECT_EQ(r->value().error().kind, Error::Kind::Disconnected);
    EXPECT_EQ(r->value().error().text(), "simulated bus: no device");

    auto bytes = frame(10);
    ASSERT_TRUE(bus.run(writer->write(bytes)).has_value()) << "buffered, not yet sent";
    ASSERT_TRUE(bus.run(writer->submit_end()).has_value()) << "submitted, not yet done";
    // The flush is the first call that waits for the transfer, so the failure appears here. The
    // writer then remembers it and refuses the next write.
    auto flushed = bus.run(writer->flush());
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().text(), "simulated bus: no device");
    EXPECT_FALSE(bus.run(writer->write(bytes)).has_value()) << "the failure stays";
    // The unplug has ended the reader's transfers as well, so the drain finds none left.
    EXPECT_EQ(reader->cancel_and_drain(kGuard), 0u);
}

TEST(UsbSim, WhenTheBusGoesAwayEveryOperationFailsWithTheBusText) {
    auto bus = std::make_unique<Bus>();
    bus->sim->add({.name = "a", .inert = true});
    auto i = bus->claim("a");
    auto reader = i.bulk_in(0x81);
    std::vector<std::uint8_t> buf(64);
    auto pending = bus->rt.spawn(reader->read(buf));
    // This watch is opened while the bus still works, so that its end can be observed. A watch
    // asked for after the bus has gone is refused at once, as the last check shows.
    auto watch = bus->backend->watch();
    ASSERT_TRUE(watch.has_value());

    // Stop the simulator; the client, backend and runtime stay.
    auto backend = bus->backend;
    // Destroying the simulator closes the bus under a read that is still waiting. That read must
    // end with an error instead of running into the guard.
    bus->sim.reset();
    auto r = pending.join_for(kGuard);
    ASSERT_TRUE(r && r->has_value());
    ASSERT_FALSE(r->value().has_value());
    EXPECT_THAT(r->value().error().text(), StartsWith("simulated bus: "));
    EXPECT_FALSE(bus->run(watch->next()).has_value()) << "the watch ends with the bus";
    auto listed = bus->run(backend->list());
    ASSERT_FALSE(listed.has_value());
    EXPECT_THAT(listed.error().text(), StartsWith("simulated bus: "));
    EXPECT_FALSE(backend->watch().has_value());
}

TEST(UsbSim, WithoutABusEveryOperationFailsWithTheBusText) {
    rt::Runtime rt{rt::RuntimeOptions{.workers = 1}};
    // Neither the client nor the backend fails on creation, although the socket does not exist.
    // The error appears with the first operation that needs the bus.
    auto backend = usb::make_sim_backend(simbus::Client::create("/nonexistent/korvane/bus.sock"));
    auto listed = rt.block_on(backend->list());
    // The outer result only says that the coroutine ran to its end. The failure to connect is in
    // the inner one.
    ASSERT_TRUE(listed.has_value());
    ASSERT_FALSE(listed->has_value());
    EXPECT_THAT(listed->error().text(),
                StartsWith("simulated bus: could not connect to /nonexistent/korvane/bus.sock"));
    auto watch = backend->watch();
    ASSERT_FALSE(watch.has_value());
    EXPECT_THAT(watch.error().text(), StartsWith("simulated bus: "));
}
