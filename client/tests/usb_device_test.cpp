// The USB side of the device link through the simulated bus: which devices are listed and
// watched, the walk to the application interface, opening and flushing, and the reader and
// writer a Transport runs over.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "../../hw/tests/usb_test_cases.hpp"
#include "korvane/client/transport.hpp"
#include "korvane/client/usb.hpp"
#include "korvane/core/log.hpp"
#include "sim_bus.hpp"

using namespace std::chrono_literals;
using korvane::client::UsbDevice;
using korvane::client::UsbError;
using sim_bus::SimBus;
using testing::ElementsAre;
using testing::StartsWith;

namespace client = korvane::client;
namespace klog = korvane::log;
namespace rt = korvane::rt;
namespace sim = korvane::sim;

namespace {

// Turns a board's name on the simulated bus into the device the backend lists, matching by id. It
// throws because GoogleTest's ASSERT macros only work in functions returning void; an uncaught
// exception fails the test as well.
UsbDevice listed(SimBus& bus, std::string_view board) {
    auto id = bus.sim.device_id(board);
    auto all = bus.run(bus.backend->list());
    if (all) {
        for (auto& d : *all) {
            if (id && d.id == *id) return UsbDevice{d, bus.backend};
        }
    }
    throw std::runtime_error("the board is not listed");
}

// Opens a board or throws with the error's text, so tests that are not about opening can use the
// link directly.
client::UsbLink open(SimBus& bus, std::string_view board) {
    auto link = bus.run(client::open_usb_device(listed(bus, board), 0xFF, 0, 0));
    if (!link) throw std::runtime_error(link.error().text());
    // The dereferenced result is not a plain local name, so without std::move the return would try
    // to copy the link instead of moving it out.
    return std::move(*link);
}

// Notes, for each release message of the USB reader and writer, whether it was logged on a
// worker of a runtime (the releases block their thread).
class ReleaseThreads final : public klog::CaptureSink {
  public:
    // Runs on the thread that logs, which is what makes current_runtime() tell where the release
    // takes place. The lock is needed because reader and writer may be released at the same time
    // on different threads.
    void on_event(const klog::Event& event) override {
        if (event.message.starts_with("Dropping Usb")) {
            std::lock_guard lock(mutex_);
            on_worker_.emplace_back(std::string(event.message), rt::current_runtime() != nullptr);
        }
    }
    // Returns a copy made under the lock, so a test can sort and compare it while further events
    // arrive.
    std::vector<std::pair<std::string, bool>> seen() const {
        std::lock_guard lock(mutex_);
        return on_worker_;
    }

  private:
    mutable std::mutex mutex_;
    // One entry for each release: the message, and true if it was logged on a runtime's thread.
    std::vector<std::pair<std::string, bool>> on_worker_;
};

// Runs a release (which blocks its thread) with a hang guard.
template <typename F>
void release_within_guard(F release) {
    // The launch policy forces a thread of its own. A deferred call would not run until asked for
    // its result, and wait_for could not time it.
    auto done = std::async(std::launch::async, std::move(release));
    ASSERT_EQ(done.wait_for(sim_bus::kGuard), std::future_status::ready);
}

}  // namespace

TEST(UsbDevices, OnlyKorvanesAreListedEveryDeviceIsLogged) {
    // Four boards, two of which must be filtered out: one differs in its product id, the other in
    // its vendor id. The trace log must still mention all four.
    SimBus bus;
    klog::ScopedCapture capture;
    bus.sim.add({.name = "a", .ports = std::vector<std::uint8_t>{1}});
    bus.sim.add(
        {.name = "boot", .inert = true, .product = 0x1001, .ports = std::vector<std::uint8_t>{2}});
    bus.sim.add(
        {.name = "other", .inert = true, .vendor = 0x1234, .ports = std::vector<std::uint8_t>{3}});
    bus.sim.add({.name = "b", .ports = std::vector<std::uint8_t>{4}});
    auto devices = bus.run(client::list_devices(bus.backend));
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].info.id, bus.sim.device_id("a"));
    EXPECT_EQ((*devices)[1].info.id, bus.sim.device_id("b"));
    std::size_t found = 0;
    for (const auto& r : capture->records()) {
        if (r.message.starts_with("USB Port Found: ")) {
            ++found;
            EXPECT_EQ(r.level, klog::Level::Trace);
            EXPECT_EQ(r.target, "korvane_client::transport::usb");
        }
    }
    EXPECT_EQ(found, 4u);

    SimBus empty;
    auto none = empty.run(client::list_devices(empty.backend));
    ASSERT_TRUE(none.has_value()) << "no Korvane is not an error";
    EXPECT_TRUE(none->empty());
}

TEST(UsbDevices, AFailedListingIsLoggedAndReturned) {
    klog::ScopedCapture capture;
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
    // Nothing listens at this path, so the backend can be created but the listing itself fails.
    auto backend = korvane::usb::make_sim_backend(
        korvane::simbus::Client::create("/nonexistent/korvane/bus.sock"));
    auto r = runtime.block_on(client::list_devices(backend));
    // The outer value says that the coroutine ran to its end; the inner one is the listing's own
    // result, which holds the error.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind(), UsbError::Kind::Usb);
    EXPECT_THAT(r->error().text(), StartsWith("simulated bus: "));
    auto logged = capture->records_with("Failed to list devices");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field_text("e"), r->error().text());
}

TEST(UsbDevices, TheWatchReportsKorvanesArrivingAndAnyDeviceLeaving) {
    SimBus bus;
    auto watch = client::watch_devices(bus.backend);
    ASSERT_TRUE(watch.has_value());
    bus.run(bus.backend->list());  // the subscription is in place
    bus.sim.add({.name = "boot", .inert = true, .product = 0x1001});
    // Looked up while the board is still on the bus, since it is unplugged before any event is
    // read.
    std::uint64_t boot = *bus.sim.device_id("boot");
    bus.sim.add({.name = "a"});
    bus.sim.unplug("boot");

    // The bus saw three changes: boot arriving, a arriving, boot leaving. The first event
    // delivered is already the second change.
    auto plugged = bus.run(watch->next());
    ASSERT_TRUE(plugged.has_value());
    EXPECT_EQ(plugged->kind, client::UsbPlugEvent::Kind::Plugged)
        << "the boot-mode device is skipped";
    EXPECT_EQ(plugged->device.info.id, bus.sim.device_id("a"));
    auto left = bus.run(watch->next());
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->kind, client::UsbPlugEvent::Kind::Unplugged);
    EXPECT_EQ(left->left, boot) << "its removal is reported all the same";
}

TEST(UsbDevices, TheApplicationInterfaceIsTheFirstMatchInDescriptorOrder) {
    // case_index selects an entry of the shared descriptor cases; the other fields say which
    // interface must be found there, with its endpoint addresses in descriptor order.
    struct Expect {
        std::size_t case_index;
        std::uint8_t number;
        std::uint8_t alternate;
        std::vector<std::uint8_t> endpoints;
    };
    for (const Expect& e :
         {Expect{0, 0, 0, {0x01, 0x81}}, Expect{1, 0, 1, {0x02, 0x82}},
          Expect{2, 0, 0, {0x81, 0x01}}, Expect{3, 0, 0, {0x01}}, Expect{4, 1, 0, {0x05, 0x85}}}) {
        const auto c = usb_cases::cases()[e.case_index];
        SCOPED_TRACE(c.name);
        auto found = client::find_interface(c.configurations, 0xFF, 0, 0);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->number, e.number);
        EXPECT_EQ(found->alternate, e.alternate);
        std::vector<std::uint8_t> addresses;
        for (const auto& ep : found->endpoints) addresses.push_back(ep.address);
        // The order matters, not just the set: case 2 must give 0x81 before 0x01, because opening
        // later depends on which endpoint comes first.
        EXPECT_EQ(addresses, e.endpoints);
    }
    // Case 0 matches with 0xFF, 0, 0 in the loop above. Changing only the middle value must leave
    // no match.
    EXPECT_FALSE(client::find_interface(usb_cases::cases()[0].configurations, 0xFF, 1, 0));
}

TEST(UsbDevices, OpeningWalksToTheInterfaceAndRefusesWhatCannotCarryTheLink) {
    SimBus bus;
    const auto cases = usb_cases::cases();
    // Joins a case's configuration descriptors into the single byte list that a simulated board
    // takes.
    auto configs = [&](std::size_t i) {
        std::vector<std::uint8_t> all;
        for (const auto& c : cases[i].configurations) all.insert(all.end(), c.begin(), c.end());
        return all;
    };
    bus.sim.add({.name = "later", .config = configs(1)});
    bus.sim.add({.name = "in-first", .config = configs(2)});
    bus.sim.add({.name = "single",
                 .no_serial = true,
                 .bus = 1,
                 .ports = std::vector<std::uint8_t>{3, 2},
                 .config = configs(3)});

    auto later = bus.run(client::open_usb_device(listed(bus, "later"), 0xFF, 0, 0));
    EXPECT_TRUE(later.has_value()) << "an alternate setting of a later configuration";

    // The first endpoint is used for OUT, but in this case it is 0x81, and the top bit of a USB
    // endpoint address marks IN. The interface is found, so the failure is a USB error and not
    // NoInterface.
    auto in_first = bus.run(client::open_usb_device(listed(bus, "in-first"), 0xFF, 0, 0));
    ASSERT_FALSE(in_first.has_value());
    EXPECT_EQ(in_first.error().kind(), UsbError::Kind::Usb) << "its IN address opened as OUT";

    // find_interface accepts this case, yet it has the single endpoint 0x01. A link needs one
    // endpoint for each direction, so opening reports that there is no usable interface.
    auto single = bus.run(client::open_usb_device(listed(bus, "single"), 0xFF, 0, 0));
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error().kind(), UsbError::Kind::NoInterface);
    // The port text is built from the bus number and the port path: bus 1 with ports {3, 2} gives
    // 1-3.2.
    EXPECT_EQ(single.error().text(), "port 1-3.2 has no application interface");
    EXPECT_THAT(single.error().debug(), StartsWith("NoInterface(UsbDevice { info: "));
}

TEST(UsbDevices, OpeningLogsEachStep) {
    SimBus bus;
    bus.sim.add({.name = "a", .serial = "K-1", .no_serial = false});
    klog::ScopedCapture capture;
    auto link = open(bus, "a");
    std::vector<std::string> steps;
    for (const auto& r : capture->records()) {
        // Filtering by target keeps records from other parts of the client out of the exact
        // sequence compared below.
        if (r.target == "korvane_client::transport::usb") steps.push_back(r.message);
    }
    // Opening ends with a flush that reads until nothing arrives for 100 ms. On a fresh board the
    // first iteration already times out, so the timeout is the normal end of the flush and not a
    // failure.
    EXPECT_THAT(steps,
                ElementsAre("Found Usb device", "USB device opened", "ep_out: 0x1, ep_in: 0x81",
                            "USB device claimed", "USB device flushing", "Flush iteration...",
                            "Timeout waiting for completion", "USB device flushed"));
    auto found = capture->records_with("Found Usb device")[0];
    EXPECT_EQ(found.field_text("bus_id"), "1");
    EXPECT_EQ(found.field_text("serial_number"), "K-1");
    EXPECT_EQ(found.field_text("manufacturer_string"), "Korvane");
    EXPECT_EQ(capture->records_with("Timeout waiting for completion")[0].field_text("e"), "100ms");

    SimBus plain;
    plain.sim.add({.name = "b", .no_serial = true});
    // A separate capture, so that index 0 below is this board's record and not the one from the
    // first opening.
    klog::ScopedCapture again;
    auto plain_link = open(plain, "b");
    EXPECT_EQ(again->records_with("Found Usb device")[0].field("serial_number"), nullptr)
        << "an absent string is left out";
}

TEST(UsbDevices, EveryFrameIsOneTransferWithAZeroLengthPacketOnWholePackets) {
    // transfers lists the expected sizes in order; a 0 stands for a zero-length packet sent after
    // the frame.
    struct Row {
        std::uint16_t max_packet;
        std::size_t frame;
        std::vector<std::size_t> transfers;
    };
    // A USB bulk transfer ends with a packet shorter than the maximum. 65 bytes in packets of 64
    // end with a 1-byte packet and need nothing more, while 128 bytes fill two packets exactly, so
    // an empty one must mark the end. With packets of 512, a 64-byte frame is already short.
    for (const Row& row :
         {Row{64, 64, {64, 0}}, Row{64, 65, {65}}, Row{64, 63, {63}}, Row{64, 128, {128, 0}},
          Row{512, 4096, {4096, 0}}, Row{512, 4095, {4095}}, Row{512, 64, {64}}}) {
        SCOPED_TRACE(testing::Message() << row.frame << " bytes, packets of " << row.max_packet);
        SimBus bus;
        bus.sim.add({.name = "a", .inert = true, .max_packet = row.max_packet});
        auto link = open(bus, "a");
        client::Bytes frame(row.frame, 0xAB);
        ASSERT_TRUE(bus.run(link.writer->write(frame)).has_value());
        // An empty write is how a flush reaches the writer. Without it, the transfers could still
        // be on their way when the bus is asked for them.
        ASSERT_TRUE(bus.run(link.writer->write({})).has_value()) << "waits for the transfers";
        EXPECT_EQ(bus.sim.out_transfers("a"), row.transfers);
    }
}

TEST(UsbDevices, TheReaderHandsOutAtMostItsBufferOfEachTransfer) {
    SimBus bus;
    bus.sim.add({.name = "a", .inert = true});
    auto link = open(bus, "a");
    // Queued after opening, because the flush during opening would otherwise read these messages
    // away.
    bus.sim.stale("a", {std::vector<std::uint8_t>(6000, 7), std::vector<std::uint8_t>(3, 8)});
    std::vector<std::size_t> sizes;
    // Four reads for two messages. The first message fills one transfer of 81 * 64 = 5184 bytes
    // and leaves 6000 - 5184 = 816 for a second; the 3-byte message stays separate.
    for (int i = 0; i < 4; ++i) {
        auto chunk = bus.run(link.reader->read());
        ASSERT_TRUE(chunk.has_value());
        sizes.push_back(chunk->size());
    }
    // Transfers of 5,184 bytes (whole 64-byte packets): 5,128 and the rest of the first, then
    // what was left of the message, then the next message.
    EXPECT_THAT(sizes, ElementsAre(5128u, 56u, 816u, 3u));
}

TEST(UsbDevices, ReleasingAWriterWaitsForAStuckTransferAtMostItsLimit) {
    SimBus bus;
    bus.sim.add({.name = "a", .inert = true});
    auto link = open(bus, "a");
    // The fault is set once the link is open, so it affects only the write below.
    bus.sim.fault("a", {.kind = "hold_out"});
    client::Bytes frame(10, 1);
    // The write succeeds although its transfer is held: it does not wait for completion. This
    // leaves exactly one transfer pending for the release to deal with.
    ASSERT_TRUE(bus.run(link.writer->write(frame)).has_value());
    klog::ScopedCapture capture;
    release_within_guard([&] { link.writer.reset(); });
    EXPECT_EQ(capture->records_with("Dropping UsbWriter, flushing pending writes").size(), 1u);
    auto warned = capture->records_with("USB writes didn't complete, cancelling them");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("pending"), "1");
    // The release goes in stages: wait, then cancel, then report what is still out. This transfer
    // returns at the second stage, so the last message must not appear.
    EXPECT_TRUE(capture->records_with("Cancelled USB transfers didn't come back").empty())
        << "the cancellation brought it back";
}

TEST(UsbDevices, TransfersThatDoNotComeBackAfterTheirCancellationAreReported) {
    SimBus bus;
    bus.sim.add({.name = "a", .inert = true});
    auto link = open(bus, "a");
    // With this fault the cancelled transfers do not come back either, which drives the release to
    // its last stage. It must still end within the guard.
    bus.sim.fault("a", {.kind = "deaf_cancel"});
    klog::ScopedCapture capture;
    release_within_guard([&] { link.reader.reset(); });
    EXPECT_EQ(capture->records_with("Dropping UsbReader, cancelling pending reads").size(), 1u);
    auto lost = capture->records_with("Cancelled USB transfers didn't come back");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].level, klog::Level::Error);
    // No read was requested in this test, so the four pending transfers are the ones the reader
    // keeps queued from the moment it is opened.
    EXPECT_EQ(lost[0].field_text("pending"), "4");
}

// A link's reader and writer wait for their transfers when released (seconds, for a device that
// never gives them back): that never happens on a worker of the runtime, whether the link is shut
// down (which waits for the release) or its handle is simply dropped (which does not).
TEST(UsbDevices, ALinksReaderAndWriterAreReleasedOffTheRuntimesWorkers) {
    SimBus bus;
    bus.sim.add({.name = "a", .inert = true});
    auto sink = std::make_shared<ReleaseThreads>();
    ASSERT_TRUE(klog::install_sink(sink));
    // Sorted by message, reader before writer, so that it can be compared with a sorted copy of
    // what the sink saw. The false in each pair means the release did not run on a runtime's
    // thread.
    const std::vector<std::pair<std::string, bool>> off_workers = {
        {"Dropping UsbReader, cancelling pending reads", false},
        {"Dropping UsbWriter, flushing pending writes", false}};

    // The device is a by-value parameter, so it lives in the coroutine. Success is passed back as
    // a bool and asserted outside, where GoogleTest's macros can be used.
    auto shut_down = [](UsbDevice device) -> rt::Async<bool> {
        auto transport = co_await client::open_usb_transport(device);
        if (!transport) co_return false;
        co_await client::shutdown_transport(*transport);
        co_return true;
    };
    ASSERT_TRUE(bus.run(shut_down(listed(bus, "a"))));
    auto first = sink->seen();
    std::sort(first.begin(), first.end());  // the two releases run side by side
    EXPECT_EQ(first, off_workers) << "shut down: released before shutdown_transport ended";

    // The transport is a local of the coroutine and is destroyed when that ends, without a
    // shutdown. This happens on the runtime, so its destructor has to hand the blocking releases
    // to another thread.
    auto dropped = [](UsbDevice device) -> rt::Async<bool> {
        auto transport = co_await client::open_usb_transport(device);
        co_return transport.has_value();
    };
    ASSERT_TRUE(bus.run(dropped(listed(bus, "a"))));
    auto deadline = std::chrono::steady_clock::now() + sim_bus::kGuard;
    // Dropping does not wait for the releases, so the test polls. The sink is not cleared between
    // the two parts, hence four entries: two from the shutdown and two from the drop.
    while (sink->seen().size() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);  // hang guard
    }
    // Both rounds together in sorted order: two reader entries, then two writer entries.
    const std::vector<std::pair<std::string, bool>> both = {off_workers[0], off_workers[0],
                                                            off_workers[1], off_workers[1]};
    auto seen = sink->seen();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, both) << "dropped";
    // Installing registered the sink beyond this test's scope, so it is taken out again before
    // other tests log.
    klog::remove_sink(sink);
}
