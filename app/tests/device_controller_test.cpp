// The Device page's controller: device connection, hot-plug, firmware checks and updates across
// restarts, the close guard and the settings, against the simulated Korvane and a loopback
// release bucket (device_controller_fixture.hpp).

#include "korvane/app/device_controller.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "device_controller_fixture.hpp"
#include "korvane/app/all_devices.hpp"
#include "korvane/app/device_view.hpp"
#include "korvane/app/telemetry.hpp"
#include "korvane/client/device.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/hw/simbus.hpp"
#include "korvane/hw/usb.hpp"
#include "korvane/sim/harness.hpp"
#include "releases_fixture.hpp"

using namespace std::chrono_literals;
namespace app = korvane::app;
namespace client = korvane::client;
namespace klog = korvane::log;
namespace phase = korvane::app::phase;
namespace rt = korvane::rt;
namespace fs = std::filesystem;
using korvane::releases::Channel;
using korvane::testing::PublishedRelease;

namespace {

using korvane::testing::board;
using korvane::testing::count;
using korvane::testing::field_text;
using korvane::testing::NoHotplug;
using korvane::testing::versions;

class DeviceControllerTest : public korvane::testing::DeviceControllerFixture {
  protected:
    void TearDown() override {
        *continuation_gate = true;
        answers->open();
        DeviceControllerFixture::TearDown();
    }

    // Serves the stable manifest as the release at /releases/<last>.json; its second request (the
    // check that continues a plan between two steps) is answered only once `continuation_gate`
    // opens. Before serve(). Returns the count of requests, which a test of several updates sets
    // back to 0 before each.
    std::shared_ptr<std::atomic<int>> hold_continuation(const std::string& last) {
        auto asked = std::make_shared<std::atomic<int>>(0);
        bucket.routes().Get(
            "/korvane/manifest.json", [this, asked, gate = continuation_gate, last](
                                          const httplib::Request&, httplib::Response& res) {
                if (++*asked == 2) {
                    for (int i = 0; i < 2000 && !*gate; ++i) std::this_thread::sleep_for(10ms);
                }
                res.set_redirect(bucket.url(fmt::format("/releases/{}.json", last)));
            });
        return asked;
    }
    std::shared_ptr<std::atomic<bool>> continuation_gate = std::make_shared<std::atomic<bool>>();
    // Held answers of a test's own routes wait for this (shared with the routes, which may still
    // answer a late request after the test's body ends).
    std::shared_ptr<korvane::testing::Gate> answers = std::make_shared<korvane::testing::Gate>();

    // A manifest at `path` of the release 1.1.0, whose image is at `href`, without a digest.
    void put_release_1_1_0(const std::string& path, const std::string& href) {
        bucket.put(path,
                   fmt::format(R"({{"schemaVersion":3,"version":"1.1.0","protocolVersion":1,)"
                               R"("hardwareRevision":2,"image":{{"href":"{}","sha256":null}}}})",
                               href));
    }
};

const std::vector<PublishedRelease> kThreeSteps = {
    {.version = "1.1.0"},
    {.version = "1.2.0", .requires_firmware = "1.1.0"},
    {.version = "1.3.0", .requires_firmware = "1.2.0"},
};

// --- The firmware update across restarts ------------------------------------------------------

TEST_F(DeviceControllerTest, ThreeStepUpdateThroughTwoBridgesRunsFromOneInstall) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, kThreeSteps);
    start();
    connect();
    ASSERT_TRUE(in_phase<phase::Available>()) << phase_text();
    auto plan = std::get<phase::Available>(controller->phase()).steps;
    EXPECT_EQ(versions(plan), (std::vector<std::string>{"1.1.0", "1.2.0", "1.3.0"}));

    klog::ScopedCapture capture;
    std::vector<app::PendingUpdate> seen;
    auto watch = controller->observe([&] {
        const auto& p = controller->pending_update();
        if (p && (seen.empty() || seen.back() != *p)) seen.push_back(*p);
    });
    controller->start_firmware_update(plan, 0);
    ASSERT_TRUE(drive([&] { return in_phase<phase::Updated>(); }, 60s));

    EXPECT_EQ(std::get<phase::Updated>(controller->phase()).version, "1.3.0");
    EXPECT_TRUE(controller->device_state().not_connected());
    EXPECT_EQ(controller->device_state().message(), std::nullopt);
    EXPECT_FALSE(controller->pending_update());
    EXPECT_EQ(seen,
              (std::vector<app::PendingUpdate>{
                  {"1.3.0", "1.1.0", 1, 3}, {"1.3.0", "1.2.0", 2, 3}, {"1.3.0", "1.3.0", 3, 3}}));

    // Three whole cycles on the device, in order.
    std::vector<std::string> cycle;
    for (const auto& r : sim.requests("a")) {
        if (r == "PrepareUpdate" || r == "FinaliseUpdate" || r == "Restart") cycle.push_back(r);
        if (r == "WriteUpdateBlock" && (cycle.empty() || cycle.back() != r)) cycle.push_back(r);
    }
    std::vector<std::string> one = {"PrepareUpdate", "WriteUpdateBlock", "FinaliseUpdate",
                                    "Restart"};
    std::vector<std::string> three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), one.begin(), one.end());
    EXPECT_EQ(cycle, three);
    EXPECT_EQ(sim.version("a"), "1.3.0");

    // One span per written step, with its place in the whole update.
    std::vector<std::tuple<std::string, std::string, std::string>> spans;
    for (const auto& s : capture->spans()) {
        if (s.name != "firmware_update") continue;
        auto field = [&](std::string_view n) { return field_text(s.fields, n); };
        EXPECT_EQ(s.target, "korvane_gui::updater");
        EXPECT_EQ(field("device"), *sim.state("a").find("serial")->as_string());
        EXPECT_EQ(field("total"), "3");
        spans.emplace_back(field("from"), field("to"), field("step"));
    }
    EXPECT_EQ(spans,
              (std::vector<std::tuple<std::string, std::string, std::string>>{
                  {"1.0.0", "1.1.0", "1"}, {"1.1.0", "1.2.0", "2"}, {"1.2.0", "1.3.0", "3"}}));
    EXPECT_EQ(capture->records_with("Firmware update written").size(), 3u);
    // Each reopen: "Device connected", then the check that continues the plan.
    auto connected_events = capture->records_with("Device connected");
    ASSERT_EQ(connected_events.size(), 3u);
    EXPECT_EQ(connected_events[0].field_text("firmware"), "1.1.0");
    EXPECT_EQ(connected_events[0].field_text("hardware"), "2");
    EXPECT_EQ(connected_events[0].field_text("device"),
              *sim.state("a").find("serial")->as_string());
    auto available = capture->records_with("Firmware update available");
    ASSERT_EQ(available.size(), 2u);
    EXPECT_EQ(available[0].field_text("channel"), "stable");
    EXPECT_EQ(available[0].field_text("firmware"), "1.1.0");
    EXPECT_EQ(available[0].field_text("to"), "1.3.0");
    EXPECT_EQ(available[0].field_text("steps"), "2");
    EXPECT_EQ(capture->records_with("Device disconnected after its update").size(), 1u);

    // The device is free for other programs.
    EXPECT_TRUE(claimable("a"));
}

TEST_F(DeviceControllerTest, AWriteReportsItsPhasesInOrderAndNoneAfterAFailure) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.1.0"}});
    start();
    connect();
    auto plan = std::get<phase::Available>(controller->phase()).steps;

    std::vector<app::FirmwarePhase> phases;
    auto watch = controller->observe([&] {
        if (phases.empty() || phases.back() != controller->phase())
            phases.push_back(controller->phase());
    });
    sim.fault("a", {.kind = "status", .request = "WriteUpdateBlock", .status = 3, .times = 1});
    // The first block fails: the phases stop at Writing and the outcome says why.
    controller->start_firmware_update(plan, 0);
    ASSERT_TRUE(drive([&] { return in_phase<phase::Failed>(); }));
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases.front(), app::FirmwarePhase(phase::Downloading{0.0f}));
    EXPECT_EQ(phases[phases.size() - 2], app::FirmwarePhase(phase::Writing{0.0f}));
    EXPECT_TRUE(std::get<phase::Failed>(phases.back()).message.starts_with("Update failed: "));
    EXPECT_TRUE(connected());
    EXPECT_TRUE(controller->has_connection());
    EXPECT_FALSE(controller->pending_update());

    // Again, without the fault: every acknowledged block moves the bar, then Finalizing.
    phases.clear();
    controller->start_firmware_update(plan, 0);
    ASSERT_TRUE(drive([&] { return controller->device_state().restarting(); }));
    std::vector<app::FirmwarePhase> writing;
    bool downloading = false;
    for (const auto& p : phases) {
        if (auto* d = std::get_if<phase::Downloading>(&p); d && d->fraction > 0) downloading = true;
        if (std::holds_alternative<phase::Writing>(p) ||
            std::holds_alternative<phase::Finalizing>(p))
            writing.push_back(p);
    }
    EXPECT_TRUE(downloading) << "the bucket announces its lengths";
    // 10,000 bytes: blocks of 3,840, 3,840 and 2,320.
    EXPECT_EQ(writing,
              (std::vector<app::FirmwarePhase>{
                  phase::Writing{0.0f}, phase::Writing{3840.0f / 10000.0f},
                  phase::Writing{7680.0f / 10000.0f}, phase::Writing{1.0f}, phase::Finalizing{}}));
    EXPECT_EQ(phases.back(), app::FirmwarePhase(phase::Idle{}));
}

TEST_F(DeviceControllerTest, ADownloadWithoutALengthGoesStraightToWriting) {
    sim.add(board("a", "1.0.0"));
    std::string image = korvane::testing::firmware_image("1.1.0");
    bucket.routes().Get("/chunked.bin", [image](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [image](std::size_t offset, httplib::DataSink& sink) {
                if (offset < image.size()) {
                    std::size_t n = std::min<std::size_t>(4096, image.size() - offset);
                    sink.write(image.data() + offset, n);
                } else {
                    sink.done();
                }
                return true;
            });
    });
    serve();
    put_release_1_1_0("/korvane/manifest.json", bucket.url("/chunked.bin"));
    start();
    connect();
    auto plan = std::get<phase::Available>(controller->phase()).steps;
    std::vector<app::FirmwarePhase> phases;
    auto watch = controller->observe([&] {
        if (phases.empty() || phases.back() != controller->phase())
            phases.push_back(controller->phase());
    });
    controller->start_firmware_update(plan, 0);
    ASSERT_TRUE(drive([&] { return controller->device_state().restarting(); }));
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases[0], app::FirmwarePhase(phase::Downloading{0.0f}));
    EXPECT_EQ(phases[1], app::FirmwarePhase(phase::Writing{0.0f}));
}

TEST_F(DeviceControllerTest, APlainHttpImageIsRefusedBeforeAnyRequest) {
    sim.add(board("a", "1.0.0"));
    korvane::testing::PlainHttpServer plain(korvane::testing::firmware_image("1.1.0"));
    const std::string href = plain.url("/1.1.0.bin");
    serve();
    put_release_1_1_0("/korvane/manifest.json", href);
    start();
    connect();
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive([&] { return in_phase<phase::Failed>(); }));
    EXPECT_EQ(std::get<phase::Failed>(controller->phase()).message,
              "Update failed: builder error for url (" + href + ")");
    EXPECT_EQ(plain.requests(), 0);
    EXPECT_FALSE(count(sim.requests("a"), "PrepareUpdate"));
}

TEST_F(DeviceControllerTest, ADeviceBackOnTheOldVersionFailsTheStepAndStaysConnected) {
    sim.add(board("a", "1.2.3"));
    // The image declares the version the device already runs: the update does not take.
    publish(Channel::Stable, {{.version = "1.3.0", .image_version = "1.2.3"}});
    start();
    connect();
    klog::ScopedCapture capture;
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive([&] { return in_phase<phase::Failed>(); }, 60s));
    EXPECT_EQ(std::get<phase::Failed>(controller->phase()).message,
              "The device still runs 1.2.3 after installing 1.3.0, so that update did not take.");
    auto errors = capture->records_with("A firmware update didn't take");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, klog::Level::Error);
    EXPECT_EQ(errors[0].field_text("running"), "1.2.3");
    EXPECT_EQ(errors[0].field_text("installed"), "1.3.0");
    EXPECT_TRUE(connected());
    EXPECT_FALSE(controller->pending_update());
    // With the update over, the Wi-Fi settings are read.
    EXPECT_TRUE(drive([&] { return controller->network().state().device_settings.has_value(); }));
}

TEST_F(DeviceControllerTest, ARequestClickedBetweenTwoStepsIsRefusedAndTheNextStepStarts) {
    // Back between two steps, the check that continues the plan runs; a device request clicked
    // then must neither hold the link when its result comes nor reach the device.
    struct Click {
        const char* what;  // also the board's name
        const char* request;
        std::function<void(app::DeviceController&)> click;
    };
    const std::vector<Click> clicks = {
        {"identify", "Identify", [](app::DeviceController& u) { u.identify_device(); }},
        {"save", "SetNetworkSettings",
         [](app::DeviceController& u) {
             u.network().set_input(app::NetworkInput::Name, "Garage");
             u.network().save();
         }},
        {"reset", "ResetNetworkSettings", [](app::DeviceController& u) { u.network().reset(); }},
    };
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.what);
        sim.add(board(c.what, "1.0.0"));
        publish(Channel::Stable,
                {{.version = "1.1.0"}, {.version = "1.2.0", .requires_firmware = "1.1.0"}});
        start();
        connect();
        ASSERT_TRUE(
            drive([&] { return controller->network().state().device_settings.has_value(); }));
        // Slow answers: a request the page let through would outlive the continuation's check.
        sim.fault(c.what, {.kind = "delay", .request = c.request, .ms = 3000});

        bool clicked = false;
        bool buttons_enabled = true;
        bool form_enabled = true;
        auto watch = controller->observe([&] {
            bool between_steps =
                connected() && controller->pending_update() && in_phase<phase::Checking>();
            if (!between_steps || clicked) return;
            clicked = true;
            // The user's click comes after the redraw, before the check's result.
            ui->post([&] {
                c.click(*controller);
                auto state = app::page_state(*controller);
                buttons_enabled = app::device_header_view(state).device_buttons_enabled;
                auto network = app::network_view(state);
                form_enabled = network && network->form.enabled;
            });
        });
        controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
        ASSERT_TRUE(drive([&] { return in_phase<phase::Updated>(); }, 60s)) << phase_text();
        EXPECT_TRUE(clicked);
        EXPECT_FALSE(buttons_enabled);
        EXPECT_FALSE(form_enabled);
        EXPECT_EQ(sim.version(c.what), "1.2.0");
        EXPECT_EQ(count(sim.requests(c.what), c.request), 0u);
        watch.reset();
        controller.reset();
        root.reset();
        sim.remove(c.what);
    }
}

// --- Between two steps --------------------------------------------------------------------------

const std::vector<PublishedRelease> kTwoSteps = {
    {.version = "1.1.0"},
    {.version = "1.2.0", .requires_firmware = "1.1.0"},
};

// While the update holds the link between two steps, the page offers no check of its own, and a
// check asked for then (a click queued before the redraw) changes nothing: the plan goes on.
TEST_F(DeviceControllerTest, BetweenTwoStepsNoCheckIsOfferedAndAClickedOneChangesNothing) {
    sim.add(board("a", "1.0.0"));
    hold_continuation("1.2.0");
    publish(Channel::Stable, kTwoSteps);
    start();
    connect();

    std::vector<std::string> drawn;  // the buttons drawn between the steps
    bool clicked = false;
    auto watch = controller->observe([&] {
        if (!connected() || !controller->pending_update() || app::is_busy(controller->phase()))
            return;
        auto area = app::firmware_area_view(app::page_state(*controller));
        if (area.panel.button) drawn.push_back(area.panel.button->id);
        if (!in_phase<phase::Checking>() || clicked) return;
        clicked = true;
        ui->post([&] {
            controller->check_for_updates();
            *continuation_gate = true;
        });
    });
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive([&] { return in_phase<phase::Updated>(); }, 60s)) << phase_text();
    EXPECT_TRUE(clicked);
    EXPECT_EQ(drawn, std::vector<std::string>{});
    EXPECT_EQ(sim.version("a"), "1.2.0");
    EXPECT_EQ(bucket.requests("/korvane/manifest.json"), 2u) << "the clicked check was sent";
}

// The page takes the continuation check's answer only for the channel it holds: a change while
// the check runs has it asked again, and the old channel's next step is not installed.
TEST_F(DeviceControllerTest, AChannelChangeDuringTheContinuationCheckIsHeeded) {
    sim.add(board("a", "1.0.0"));
    hold_continuation("1.2.0");
    publish(Channel::Stable, kTwoSteps);
    publish(Channel::Beta, {{.version = "1.3.0"}});
    start();
    connect();

    bool changed_channel = false;
    auto watch = controller->observe([&] {
        if (changed_channel || !connected() || !controller->pending_update() ||
            !in_phase<phase::Checking>())
            return;
        changed_channel = true;
        ui->post([&] {
            root->set_channel(Channel::Beta);
            *continuation_gate = true;
        });
    });
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive(
        [&] {
            return changed_channel && !controller->pending_update() &&
                   !in_phase<phase::Checking>() && !app::is_busy(controller->phase());
        },
        60s))
        << phase_text();
    EXPECT_EQ(sim.version("a"), "1.1.0");
    EXPECT_TRUE(connected());
    ASSERT_TRUE(in_phase<phase::Available>()) << phase_text();
    EXPECT_EQ(versions(std::get<phase::Available>(controller->phase()).steps),
              std::vector<std::string>{"1.3.0"});
}

// Disconnect between two steps leaves the rest of the plan, and says so as another choice does.
TEST_F(DeviceControllerTest, DisconnectBetweenTwoStepsLogsTheRestNotInstalled) {
    sim.add(board("a", "1.0.0"));
    hold_continuation("1.2.0");
    publish(Channel::Stable, kTwoSteps);
    start();
    connect();
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive(
        [&] { return connected() && controller->pending_update() && in_phase<phase::Checking>(); },
        60s))
        << phase_text();

    klog::ScopedCapture capture;
    controller->disconnect_device();
    EXPECT_FALSE(controller->pending_update());
    auto left = capture->records_with("The rest of a firmware update was not installed");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].field_text("target"), "1.2.0");
    EXPECT_EQ(left[0].field_text("written"), "1.1.0");
    *continuation_gate = true;
    ASSERT_TRUE(drive([&] { return !controller->letting_go(); }));
    EXPECT_EQ(sim.version("a"), "1.1.0");
}

// Between two steps the update asks the page before it installs the next step, and writes
// nothing until the page has answered: whatever the page handles first (a click queued before the
// question, or a window too busy to run it for a while) finds the update where it truly is, and
// the page's own decision holds. Once the page has answered, the step is the page's to show, and
// nothing lets it go.
TEST_F(DeviceControllerTest, BetweenTwoStepsNothingIsWrittenUntilThePageHasAnswered) {
    // The continuation check (each case's second) is answered only once the case opens the gate.
    auto asked = hold_continuation("1.2.0");
    publish(Channel::Stable, kTwoSteps);
    publish(Channel::Beta, {{.version = "1.3.0"}});

    struct Case {
        const char* what;  // also the board's name
        bool answered;     // the page has answered before the user acts
        std::function<void()> act;
        std::string runs;  // the version the board ends with
    };
    const std::vector<Case> cases = {
        {"disconnect", false,
         [&] {
             klog::ScopedCapture capture;
             controller->disconnect_device();
             EXPECT_TRUE(controller->device_state().not_connected());
             EXPECT_EQ(
                 capture->records_with("The rest of a firmware update was not installed").size(),
                 1u);
             EXPECT_TRUE(root->confirm_close());
         },
         "1.1.0"},
        {"close", false,
         [&] {
             ASSERT_TRUE(root->confirm_close());
             controller.reset();
             root.reset();
         },
         "1.1.0"},
        {"channel", false,
         [&] {
             root->set_channel(Channel::Beta);
             ASSERT_EQ(controller->channel(), Channel::Beta);
             ASSERT_TRUE(drive([&] {
                 return !controller->pending_update() && !in_phase<phase::Checking>();
             })) << phase_text();
             EXPECT_TRUE(connected());
             ASSERT_TRUE(in_phase<phase::Available>()) << phase_text();
             EXPECT_EQ(versions(std::get<phase::Available>(controller->phase()).steps),
                       std::vector<std::string>{"1.3.0"});
         },
         "1.1.0"},
        {"answered", true,
         [&] {
             controller->disconnect_device();
             EXPECT_TRUE(app::is_busy(controller->phase())) << phase_text();
             EXPECT_TRUE(connected());
             EXPECT_FALSE(controller->letting_go());
             EXPECT_FALSE(root->confirm_close());
             ASSERT_TRUE(drive([&] { return in_phase<phase::Updated>(); }, 60s)) << phase_text();
         },
         "1.2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        *asked = 0;
        *continuation_gate = false;
        sim.add(board(c.what, "1.0.0"));
        start();
        root->set_channel(Channel::Stable);  // a case before may have chosen another
        connect();
        controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
        ASSERT_TRUE(drive(
            [&] {
                return connected() && controller->pending_update() && in_phase<phase::Checking>();
            },
            60s))
            << phase_text();
        *continuation_gate = true;
        if (c.answered) {
            ASSERT_TRUE(drive([&] {
                auto step = controller->pending_update();
                return step && step->step == 2;
            }));
        } else {
            // The window does not run what is posted for a while: the check answers, and a task
            // that went on by itself would download the next step and start writing it.
            const std::size_t answers = bucket.requests("/releases/1.2.0.json");
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (bucket.requests("/releases/1.2.0.json") == answers &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(5ms);
            }
            std::this_thread::sleep_for(300ms);
        }
        c.act();
        if (controller) ASSERT_TRUE(drive([&] { return !controller->letting_go(); }));
        if (!controller || !connected()) EXPECT_TRUE(claimable(c.what));
        EXPECT_EQ(sim.version(c.what), c.runs);
        EXPECT_EQ(count(sim.requests(c.what), "PrepareUpdate"), c.runs == "1.1.0" ? 1u : 2u);
        if (root) EXPECT_TRUE(saves_ended());
        controller.reset();
        root.reset();
        sim.remove(c.what);
    }
}

// The continuation check offers no further step, and the channel changes just as the page takes
// that answer: the update ends with the device connected, showing the new channel's check, not the
// old one's result.
TEST_F(DeviceControllerTest, AChannelChosenAsTheUpdateEndsIsCheckedAnew) {
    sim.add(board("a", "1.0.0"));
    // The stable channel offers 1.2.0 through 1.1.0, then, once 1.1.0 runs, 1.1.0 as its last.
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    bucket.routes().Get("/korvane/manifest.json",
                        [this, asked, answered](const httplib::Request&, httplib::Response& res) {
                            const bool continuation = ++*asked == 2;
                            res.set_redirect(bucket.url(continuation ? "/releases/1.1.0.json"
                                                                     : "/releases/1.2.0.json"));
                            if (continuation) *answered = true;
                        });
    publish(Channel::Stable, kTwoSteps);
    publish(Channel::Beta, {{.version = "1.3.0"}});
    start();
    connect();

    // The first change after the continuation check answered: the page's word on that answer,
    // unless another change comes first.
    bool chosen = false;
    auto watch = controller->observe([&] {
        if (chosen || !*answered) return;
        chosen = true;
        root->set_channel(Channel::Beta);
    });
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive(
        [&] {
            return chosen && !controller->pending_update() && connected() &&
                   !in_phase<phase::Checking>();
        },
        60s))
        << phase_text();
    EXPECT_EQ(controller->channel(), Channel::Beta);
    ASSERT_TRUE(in_phase<phase::Available>()) << phase_text();
    EXPECT_EQ(versions(std::get<phase::Available>(controller->phase()).steps),
              std::vector<std::string>{"1.3.0"});
    EXPECT_EQ(sim.version("a"), "1.1.0");
    EXPECT_TRUE(saves_ended());
}

// An update let go between two steps (the board unplugged and plugged in again) whose end comes
// only after Connect started the next one: the new update's wait for its restart is its own.
TEST_F(DeviceControllerTest, TheEndOfAnUpdateLetGoLeavesTheNextUpdatesRestartAlone) {
    sim.add(board("a", "1.0.0"));
    hold_continuation("1.2.0");
    publish(Channel::Stable, kTwoSteps);
    start();
    connect();

    bool unplug = false;
    bool reconnected = false;
    auto watch = controller->observe([&] {
        if (!unplug && connected() && controller->pending_update() && in_phase<phase::Checking>()) {
            unplug = true;
        }
        if (unplug && !reconnected && controller->device_state().not_connected() &&
            controller->pending_update()) {
            reconnected = true;
            // Connect, before the end of the update let go comes back.
            ui->post([&] {
                controller->open_chosen_device(true);
                *continuation_gate = true;
            });
        }
    });
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive([&] { return unplug; }, 60s)) << phase_text();
    sim.unplug("a");
    sim.plug("a");
    ASSERT_TRUE(drive([&] { return in_phase<phase::Updated>(); }, 30s))
        << phase_text() << ", message " << controller->device_state().message().value_or("");
    EXPECT_TRUE(reconnected);
    EXPECT_EQ(sim.version("a"), "1.2.0");
}

// The wait for a restart that the retry ended, with the board's arrival handed on just after:
// that arrival must not end the wait for the next step's restart before the board is back.
TEST_F(DeviceControllerTest, AnArrivalOfOneRestartDoesNotEndTheNextRestartsWait) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, kTwoSteps);
    start();
    connect();
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive([&] { return controller->device_state().restarting(); }));
    // The board is back and its arrival waits for its half second; the retry comes first.
    sim.wait_until("a", [](const korvane::json::Value& s) {
        return *s.find("plugged")->as_bool() && *s.find("restarts")->as_u64() >= 1;
    });
    ASSERT_TRUE(arrival_armed());
    sim.set("a", R"("reboot_ms":600000)");  // the next restart keeps it away
    advance_clock(app::kReopenRetryDelay);
    // The retry's reopen is under way once the task posted where it stands; the page has not
    // seen it yet.
    for (int i = 0; i < 5000 && ui->pending() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(ui->pending(), 0u);
    ASSERT_TRUE(controller->device_state().restarting());
    ASSERT_TRUE(ui->fire_next_timer());  // the arrival, before the retry's reopen is seen

    ASSERT_TRUE(drive(
        [&] {
            return controller->device_state().restarting() && controller->pending_update() &&
                   controller->pending_update()->step == 2;
        },
        60s))
        << phase_text();
    sim.wait_until("a", [](const korvane::json::Value& s) {
        return !*s.find("plugged")->as_bool() && *s.find("restarts")->as_u64() >= 2;
    });
    ui->run_until([] { return false; }, 300ms);
    EXPECT_TRUE(controller->device_state().restarting())
        << "the wait ended before the board was back";
    sim.plug("a");
    ASSERT_TRUE(drive([&] { return in_phase<phase::Updated>(); }, 30s)) << phase_text();
    EXPECT_EQ(sim.version("a"), "1.2.0");
}

// A plan whose board did not come back: another board, or all of them, may be chosen, which
// leaves the rest of the plan not installed; the page says so before.
TEST_F(DeviceControllerTest, APlanWhoseBoardIsGoneForGoodGivesWayToAnotherChoice) {
    struct Choice {
        const char* what;
        bool all_devices;
    };
    for (const Choice& choice : {Choice{"another board", false}, Choice{"all devices", true}}) {
        SCOPED_TRACE(choice.what);
        sim.add(board("a", "1.0.0"));
        sim.add(board("b", "1.1.0"));
        publish(Channel::Stable, kTwoSteps);
        start();
        ASSERT_TRUE(drive([&] { return controller->devices().size() == 2; }));
        controller->connect_device(row_of("a"));
        settle();
        sim.set("a", R"("reboot_ms":600000)");
        controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
        ASSERT_TRUE(drive([&] { return controller->device_state().restarting(); }, 60s));
        advance_clock(app::kReopenRetryDelay);
        ASSERT_TRUE(drive([&] { return controller->device_state().not_connected(); }));
        ASSERT_TRUE(controller->pending_update());

        auto state = app::page_state(*controller);
        auto header = app::device_header_view(state);
        ASSERT_TRUE(header.chooser) << "the one board left and All devices";
        EXPECT_TRUE(header.chooser->enabled);
        EXPECT_EQ(app::firmware_area_view(state).hint,
                  "The update to 1.2.0 is not finished. Connect this device again to install "
                  "the rest; choosing another device leaves the rest not installed.");

        klog::ScopedCapture capture;
        controller->connect_device(choice.all_devices ? controller->devices().size() : row_of("b"));
        EXPECT_FALSE(controller->pending_update());
        auto left = capture->records_with("The rest of a firmware update was not installed");
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].field_text("target"), "1.2.0");
        if (choice.all_devices) {
            EXPECT_NE(controller->all_devices(), nullptr);
        } else {
            settle();
            EXPECT_EQ(controller->connected_device()->firmware.version, "1.1.0");
        }
        controller.reset();
        root.reset();
        sim.remove("a");
        sim.remove("b");
    }
}

// --- The order of the boards --------------------------------------------------------------------

// The USB layer lists a board plugged in again, or restarted, after the others; the pages show
// the boards by port, so that every board keeps its row, and the all-devices list agrees.
TEST_F(DeviceControllerTest, EveryBoardKeepsItsRowAcrossAReplugAndARestart) {
    auto at = [](const char* name, std::uint8_t bus, std::vector<std::uint8_t> ports) {
        korvane::sim::BoardConfig b = board(name, "1.0.0");
        b.bus = bus;
        b.ports = std::move(ports);
        return b;
    };
    sim.add(at("a", 1, {2}));
    sim.add(at("b", 1, {1, 4}));
    sim.add(at("c", 2, {1}));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 3; }));
    auto serial = [&](const char* name) {
        return std::string(*sim.state(name).find("serial")->as_string());
    };
    auto listed = [](const std::vector<client::UsbDevice>& devices) {
        std::vector<std::string> serials;
        for (const auto& d : devices) serials.push_back(d.info.serial_number.value_or(""));
        return serials;
    };
    const std::vector<std::string> by_port = {serial("b"), serial("a"), serial("c")};
    EXPECT_EQ(listed(controller->devices()), by_port);

    sim.unplug("b");
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 2; }));
    sim.plug("b");
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 3; }));
    EXPECT_EQ(listed(controller->devices()), by_port) << "after a replug";

    controller->connect_device(row_of("a"));
    settle();
    controller->restart_and_reopen();
    ASSERT_TRUE(drive([&] { return controller->device_state().restarting(); }));
    settle();
    ASSERT_TRUE(drive([&] { return listed(controller->devices()).size() == 3; }));
    EXPECT_EQ(listed(controller->devices()), by_port) << "after a restart";

    controller->connect_device(controller->devices().size());
    ASSERT_TRUE(controller->all_devices());
    ASSERT_TRUE(drive([&] {
        return controller->all_devices()->rows().size() == 3 && controller->all_devices()->idle();
    }));
    std::vector<client::UsbDevice> rows;
    for (const auto& row : controller->all_devices()->rows()) rows.push_back(row.device);
    EXPECT_EQ(listed(rows), by_port) << "the all-devices list";
}

// --- Reopening after a restart -----------------------------------------------------------------

TEST_F(DeviceControllerTest, AnArrivalReopensNoSoonerThanHalfASecondAfterIt) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    connect();
    controller->restart_and_reopen();
    ASSERT_TRUE(controller->device_state().restarting());
    // The board comes back; its arrival arms the half-second wait.
    ASSERT_TRUE(arrival_armed());
    ui->advance(app::kArrivalDelay - 1ms);
    ui->run_until([] { return false; }, 100ms);
    EXPECT_TRUE(controller->device_state().restarting());
    ui->advance(1ms);
    EXPECT_TRUE(ui->run_until([&] { return !controller->device_state().restarting(); }));
    EXPECT_TRUE(drive([&] { return connected(); }));
}

TEST_F(DeviceControllerTest, WithoutHotplugEventsTheRetryAtFifteenSecondsReopens) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    klog::ScopedCapture capture;
    start(std::make_shared<NoHotplug>(usb));
    ASSERT_EQ(capture->records_with("No USB hotplug events").size(), 1u);
    connect();
    controller->restart_and_reopen();
    sim.wait_until("a", [](const korvane::json::Value& s) {
        return *s.find("plugged")->as_bool() && *s.find("restarts")->as_u64() >= 1;
    });
    advance_clock(app::kReopenRetryDelay - 1ms);
    ui->run_until([] { return false; }, 100ms);
    EXPECT_TRUE(controller->device_state().restarting());
    advance_clock(1ms);
    EXPECT_TRUE(drive([&] { return connected(); }));
}

TEST_F(DeviceControllerTest, ADeviceStillAbsentAtFifteenSecondsEndsTheReopening) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    connect();
    restart_and_keep_away("a");
    advance_clock(app::kReopenRetryDelay);
    ASSERT_TRUE(drive([&] { return controller->device_state().not_connected(); }));
    EXPECT_EQ(controller->device_state().message(), std::string(app::kNoKorvaneFound));
    // Coming back later reopens nothing by itself.
    sim.plug("a");
    ASSERT_TRUE(arrival_armed());
    ui->advance(app::kArrivalDelay);
    ASSERT_TRUE(ui->run_until([&] { return controller->devices().size() == 1; }));
    EXPECT_TRUE(controller->device_state().not_connected());
}

TEST_F(DeviceControllerTest, TheRetryTimerOfAnEarlierRestartDoesNotEndALaterWait) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    connect();
    controller->restart_and_reopen();  // the first restart, at T
    settle();
    clock->advance(12s);
    ASSERT_TRUE(drive([&] { return connected() && controller->has_connection(); }));
    restart_and_keep_away("a");  // the second restart
    advance_clock(4s);           // past T + 15 s: the first restart's retry would fall due
    ui->run_until([] { return false; }, 200ms);
    EXPECT_TRUE(controller->device_state().restarting());
    advance_clock(app::kReopenRetryDelay);  // the second restart's own retry
    ASSERT_TRUE(drive([&] { return controller->device_state().not_connected(); }));
    EXPECT_EQ(controller->device_state().message(), std::string(app::kNoKorvaneFound));
}

TEST_F(DeviceControllerTest, AnotherKorvaneArrivingWhileRestartingDoesNotEndTheWait) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    connect();
    restart_and_keep_away("a");
    sim.add(board("b", "1.0.0"));
    ASSERT_TRUE(arrival_armed());
    ui->advance(app::kArrivalDelay);
    ui->run_until([] { return false; }, 200ms);
    EXPECT_TRUE(controller->device_state().restarting());
    sim.plug("a");
    ASSERT_TRUE(drive([&] { return connected(); }));
    EXPECT_EQ(controller->connected_device()->usb.info.serial_number,
              sim.state("a").find("serial")->as_string());
}

// --- Opening
// --------------------------------------------------------------------------------------

TEST_F(DeviceControllerTest, AnOpenThatGetsNoAnswerEndsAfterTenSecondsAndLetsTheDeviceGo) {
    sim.add(board("a", "1.0.0"));
    sim.fault("a", {.kind = "silence", .request = "GetVersions"});
    start();
    ASSERT_TRUE(drive([&] { return !controller->devices().empty(); }));
    controller->open_chosen_device(true);
    ASSERT_TRUE(controller->device_state().connecting());
    ui->run_until([] { return false; }, 200ms);
    advance_clock(app::kOpenTimeout - 1ms);
    ui->run_until([] { return false; }, 100ms);
    EXPECT_TRUE(controller->device_state().connecting());
    advance_clock(1ms);
    ASSERT_TRUE(drive([&] { return controller->device_state().not_connected(); }));
    EXPECT_EQ(controller->device_state().message(), std::string(app::kDeviceDidNotAnswer));
    EXPECT_TRUE(claimable("a"));

    sim.clear_faults("a");
    controller->open_chosen_device(true);
    EXPECT_TRUE(drive([&] { return connected(); }));
}

// --- Letting a device go ----------------------------------------------------------------------

// Whatever held the device when the page let it go, the next open finds it free: the page waits
// for the link to be shut down before it opens the device again.
TEST_F(DeviceControllerTest, ADeviceLetGoIsFreeForTheNextOpenAtOnce) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    connect();
    struct Case {
        const char* what;
        std::function<void()> let_go;
    };
    const std::vector<Case> cases = {
        {"a free link, disconnected", [&] { controller->disconnect_device(); }},
        {"an Identify the device does not answer, disconnected",
         [&] {
             sim.fault("a", {.kind = "silence", .request = "Identify"});
             controller->identify_device();
             ASSERT_TRUE(controller->request_in_flight());
             ui->run_until([] { return false; }, 50ms);
             controller->disconnect_device();
             EXPECT_TRUE(controller->letting_go());
         }},
        {"an open past its limit",
         [&] {
             controller->disconnect_device();
             sim.fault("a", {.kind = "silence", .request = "GetVersions", .times = 1});
             ASSERT_TRUE(drive([&] { return !controller->letting_go(); }));
             controller->open_chosen_device(true);
             advance_clock(app::kOpenTimeout);
             ASSERT_TRUE(drive([&] { return controller->device_state().not_connected(); }));

             ASSERT_EQ(controller->device_state().message(), std::string(app::kDeviceDidNotAnswer));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!connected()) {
            controller->open_chosen_device(true);
            ASSERT_TRUE(drive([&] { return !controller->device_state().connecting(); }));
        }
        settle();
        c.let_go();
        sim.clear_faults("a");
        // Connect at once, as a user would.
        controller->open_chosen_device(true);
        ASSERT_TRUE(controller->device_state().connecting());
        ASSERT_TRUE(drive([&] { return !controller->device_state().connecting(); }));
        EXPECT_TRUE(connected()) << controller->device_state().message().value_or("");
    }
}

TEST_F(DeviceControllerTest, ABootloaderThatCannotBeReadIsReportedAndTheOpenGoesOn) {
    sim.add(board("a", "1.0.0"));
    sim.layout("a", "GetBootImages", 0x12345678);
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    klog::ScopedCapture capture;
    connect();
    auto info = capture->records_with("Could not read the device's bootloader");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, klog::Level::Info);
    EXPECT_EQ(info[0].target, "korvane_gui::device");
    EXPECT_TRUE(info[0].field_text("error").starts_with(
        "The device's firmware lays out System(GetBootImages) differently"));
    EXPECT_FALSE(controller->connected_device()->bootloader_offer);
}

TEST_F(DeviceControllerTest, AnUnplugDuringTheWriteFailsTheUpdateAndThePageRecovers) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.1.0"}});
    start();
    connect();
    // Held blocks, so that the unplug lands while they are still going.
    sim.fault("a", {.kind = "hold", .request = "WriteUpdateBlock"});
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive([&] { return in_phase<phase::Writing>(); }));
    sim.unplug("a");
    // The failed write and the removal arrive in either order; both end here.
    ASSERT_TRUE(drive([&] {
        return in_phase<phase::Failed>() && controller->device_state().not_connected();
    })) << phase_text()
        << ", state " << controller->device_state().value.index();
    EXPECT_TRUE(
        std::get<phase::Failed>(controller->phase()).message.starts_with("Update failed: "));
    EXPECT_FALSE(controller->pending_update());
    EXPECT_FALSE(controller->has_connection());

    sim.clear_faults("a");
    sim.plug("a");
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 1; }));
    controller->retry_after_failure();
    EXPECT_TRUE(drive([&] { return connected() && in_phase<phase::Available>(); }));
}

// An image that trickles in at a byte a second fails the step by the low-speed rule, with the
// text that says why, before anything is written; the page may close again.
TEST_F(DeviceControllerTest, AnImageThatTricklesInFailsTheStepAsTooSlow) {
    sim.add(board("a", "1.0.0"));
    const std::string image = korvane::testing::firmware_image("1.1.0");
    bucket.trickle("/trickle.bin", image, 1000ms);
    serve();
    put_release_1_1_0("/korvane/manifest.json", bucket.url("/trickle.bin"));
    low_speed_time = 2s;  // the program's rule, on a shorter time
    start();
    connect();
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(in_phase<phase::Downloading>());
    // Only a hang guard bounds how long it takes.
    ASSERT_TRUE(drive([&] { return in_phase<phase::Failed>(); }, 60s)) << phase_text();
    const std::string message = std::get<phase::Failed>(controller->phase()).message;
    EXPECT_TRUE(message.starts_with("Update failed: transfer was too slow")) << message;
    EXPECT_EQ(count(sim.requests("a"), "PrepareUpdate"), 0u);
    EXPECT_TRUE(connected());
    EXPECT_TRUE(root->confirm_close());
}

// Retry is about the board whose update failed: with that board gone, the other one plugged in
// is not opened in its place.
TEST_F(DeviceControllerTest, RetryAfterAFailedUpdateOpensOnlyTheBoardThatFailed) {
    sim.add(board("a", "1.0.0"));
    sim.add(board("b", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.1.0"}});
    start();
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 2; }));
    controller->connect_device(row_of("a"));
    settle();
    sim.fault("a", {.kind = "hold", .request = "WriteUpdateBlock"});  // the unplug comes first
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive([&] { return in_phase<phase::Writing>(); }));
    sim.unplug("a");
    ASSERT_TRUE(drive([&] {
        return in_phase<phase::Failed>() && controller->device_state().not_connected() &&
               controller->devices().size() == 1;
    })) << phase_text();

    controller->retry_after_failure();
    ASSERT_TRUE(drive([&] { return !controller->device_state().connecting(); }));
    EXPECT_TRUE(controller->device_state().not_connected());
    EXPECT_EQ(controller->device_state().message(), std::string(app::kNoKorvaneFound));
    EXPECT_EQ(count(sim.requests("b"), "GetVersions"), 0u) << "board b was opened";
}

// A board unplugged while its image still trickles in: nothing was written, so the step ends at
// once, saying the device was unplugged, and the window may close.
TEST_F(DeviceControllerTest, AnUnplugDuringTheDownloadEndsTheStepAndTheWindowMayClose) {
    sim.add(board("a", "1.0.0"));
    const std::string image = korvane::testing::firmware_image("1.1.0");
    bucket.trickle("/trickle.bin", image, 50ms);
    serve();
    put_release_1_1_0("/korvane/manifest.json", bucket.url("/trickle.bin"));
    start();
    connect();
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive([&] {
        const app::FirmwarePhase shown = controller->phase();
        auto* d = std::get_if<phase::Downloading>(&shown);
        return d && d->fraction > 0.0f;
    }));
    EXPECT_FALSE(root->confirm_close());

    sim.unplug("a");
    ASSERT_TRUE(drive([&] { return in_phase<phase::Failed>(); })) << phase_text();
    EXPECT_EQ(std::get<phase::Failed>(controller->phase()).message,
              "Update failed: The device was unplugged");
    EXPECT_TRUE(controller->device_state().not_connected());
    EXPECT_FALSE(controller->pending_update());
    EXPECT_TRUE(root->confirm_close());
    EXPECT_EQ(count(sim.requests("a"), "PrepareUpdate"), 0u) << "nothing was written";
}

TEST_F(DeviceControllerTest, AFailedStepStillSaysWhyOnceTheDeviceIsRemoved) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.1.0"}});
    start();
    connect();
    sim.fault("a", {.kind = "status", .request = "WriteUpdateBlock", .status = 3});
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive([&] { return in_phase<phase::Failed>() && controller->has_connection(); }));
    const std::string why = std::get<phase::Failed>(controller->phase()).message;
    sim.unplug("a");
    ASSERT_TRUE(drive([&] { return controller->device_state().not_connected(); }));
    ASSERT_TRUE(in_phase<phase::Failed>()) << phase_text();
    EXPECT_EQ(std::get<phase::Failed>(controller->phase()).message, why);
}

// --- Results that come too late -----------------------------------------------------------------

TEST_F(DeviceControllerTest, AChannelChangeDropsTheOldChannelsResult) {
    sim.add(board("a", "1.0.0"));
    // Shared with the route, which may still answer a late request after this body ends.
    auto stable = std::make_shared<std::string>();
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto answered = std::make_shared<korvane::testing::Gate>();
    bucket.routes().Get(
        "/korvane/manifest.json",
        [stable, held, answered, gate = answers](const httplib::Request&, httplib::Response& res) {
            if (*held) gate->wait(std::chrono::seconds(30));  // a hang guard
            res.set_content(*stable, "application/json");
            if (*held) answered->open();
        });
    serve();
    *stable = fmt::format(
        R"({{"schemaVersion":3,"version":"1.1.0","protocolVersion":1,"hardwareRevision":2,)"
        R"("image":{{"href":"{}","sha256":null}}}})",
        bucket.url("/images/1.1.0.bin"));
    publish(Channel::Beta, {{.version = "1.2.0"}});
    start();
    connect();
    *held = true;
    controller->check_for_updates();
    root->set_channel(Channel::Beta);
    ASSERT_TRUE(drive([&] { return in_phase<phase::Available>(); }));
    EXPECT_EQ(versions(std::get<phase::Available>(controller->phase()).steps),
              std::vector<std::string>{"1.2.0"});
    // The stable answer comes after the beta one, and the page runs what it brings.
    answers->open();
    ASSERT_TRUE(answered->wait(std::chrono::seconds(20)));
    ui->run_until([] { return false; }, 500ms);
    EXPECT_EQ(versions(std::get<phase::Available>(controller->phase()).steps),
              std::vector<std::string>{"1.2.0"});
}

TEST_F(DeviceControllerTest, ALateCheckOfTheLastDeviceIsNeverShownForTheNextOne) {
    sim.add(board("a", "1.0.0"));
    auto b = board("b", "1.0.0");
    b.bcd_device = 0x0300;  // another hardware revision, for which nothing is published
    sim.add(b);
    auto doc = std::make_shared<std::string>();  // shared with the route, as above
    bucket.routes().Get("/korvane/manifest.json",
                        [doc, gate = answers](const httplib::Request&, httplib::Response& res) {
                            gate->wait(std::chrono::seconds(30));  // a hang guard
                            res.set_content(*doc, "application/json");
                        });
    serve();
    *doc = fmt::format(
        R"({{"schemaVersion":3,"version":"1.1.0","protocolVersion":1,"hardwareRevision":2,)"
        R"("image":{{"href":"{}","sha256":null}}}})",
        bucket.url("/images/1.1.0.bin"));
    start();
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 2; }));
    auto row_of = [&](const std::string& name) {
        std::string serial(*sim.state(name).find("serial")->as_string());
        for (std::size_t i = 0; i < controller->devices().size(); ++i)
            if (controller->devices()[i].info.serial_number == serial) return i;
        return std::size_t{99};
    };
    controller->connect_device(row_of("a"));
    ASSERT_TRUE(drive([&] { return connected() && in_phase<phase::Checking>(); }));
    controller->connect_device(row_of("b"));
    // Both checks answer once b's runs: a's comes late, whichever comes first.
    ASSERT_TRUE(drive([&] {
        return connected() && in_phase<phase::Checking>() &&
               controller->connected_device()->usb.info.serial_number ==
                   sim.state("b").find("serial")->as_string();
    }));
    answers->open();
    ASSERT_TRUE(drive([&] { return connected() && !in_phase<phase::Checking>(); }));
    EXPECT_EQ(controller->connected_device()->usb.info.serial_number,
              sim.state("b").find("serial")->as_string());
    ASSERT_TRUE(in_phase<phase::Unavailable>()) << "a's Available must not reach b";
    EXPECT_EQ(std::get<phase::Unavailable>(controller->phase()).reason,
              "This release is not for this device's hardware.");
}

TEST_F(DeviceControllerTest, AChannelChangeWhileARequestHoldsTheLinkStillChecksAgain) {
    sim.add(board("a", "1.0.0"));
    bucket.routes().Get("/korvane/manifest.json",
                        [gate = answers](const httplib::Request&, httplib::Response& res) {
                            gate->wait(std::chrono::seconds(30));  // a hang guard
                            res.status = 404;
                        });
    publish(Channel::Beta, {{.version = "1.2.0"}});
    // The Wi-Fi read at connect holds the link while the first check runs, both held until the
    // channel has changed.
    sim.fault("a", {.kind = "hold", .request = "GetNetworkSettings", .times = 1});
    start();
    ASSERT_TRUE(drive([&] { return !controller->devices().empty(); }));
    controller->open_chosen_device(true);
    ASSERT_TRUE(drive([&] { return connected() && controller->request_in_flight(); }));
    ASSERT_TRUE(in_phase<phase::Checking>());
    root->set_channel(Channel::Beta);
    answers->open();        // the stable check's answer
    sim.clear_faults("a");  // the Wi-Fi read's
    ASSERT_TRUE(drive([&] { return in_phase<phase::Available>(); }));
    EXPECT_EQ(versions(std::get<phase::Available>(controller->phase()).steps),
              std::vector<std::string>{"1.2.0"});
}

TEST_F(DeviceControllerTest, RetryWhileARequestHoldsTheDeviceChecksAgainInsteadOfReopening) {
    sim.add(board("a", "1.0.0"));
    serve();
    bucket.put("/korvane/manifest.json", "{}", 500);
    start();
    connect();
    ASSERT_TRUE(in_phase<phase::Failed>());
    EXPECT_TRUE(std::get<phase::Failed>(controller->phase())
                    .message.starts_with("Could not check for updates: "));
    ASSERT_TRUE(drive([&] { return controller->network().state().device_settings.has_value(); }));
    sim.fault("a", {.kind = "delay", .request = "Identify", .ms = 1000, .times = 1});
    controller->identify_device();
    ASSERT_TRUE(controller->request_in_flight());
    controller->retry_after_failure();
    EXPECT_TRUE(connected());
    EXPECT_TRUE(in_phase<phase::Checking>());
    ASSERT_TRUE(
        drive([&] { return !controller->request_in_flight() && !in_phase<phase::Checking>(); }));
    EXPECT_TRUE(controller->has_connection());
    EXPECT_EQ(count(sim.requests("a"), "GetVersions"), 1u);
}

// --- The close guard and the settings ------------------------------------------------------------

TEST_F(DeviceControllerTest, TheCloseGuardRefusesWhileAStepRunsAndAllowsBetweenSteps) {
    sim.add(board("a", "1.0.0"));
    // A slow download, slow blocks and a slow finalisation: every busy phase lasts a while.
    std::string image = korvane::testing::firmware_image("1.1.0");
    bucket.routes().Get("/slow/1.1.0.bin", [image](const httplib::Request&,
                                                   httplib::Response& res) {
        res.set_content_provider(image.size(), "application/octet-stream",
                                 [image](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(20ms);
                                     sink.write(image.data() + offset,
                                                std::min<std::size_t>(1000, image.size() - offset));
                                     return true;
                                 });
    });
    publish(Channel::Stable,
            {{.version = "1.1.0"}, {.version = "1.2.0", .requires_firmware = "1.1.0"}});
    put_release_1_1_0("/releases/1.1.0.json", bucket.url("/slow/1.1.0.bin"));
    start();
    connect();
    ASSERT_TRUE(in_phase<phase::Available>()) << phase_text();
    EXPECT_TRUE(root->confirm_close());
    sim.fault("a", {.kind = "delay", .request = "WriteUpdateBlock", .ms = 100});
    sim.fault("a", {.kind = "delay", .request = "FinaliseUpdate", .ms = 300});
    sim.set("a", R"("reboot_ms":1500)");

    // The guard asked in every phase the step passes through.
    std::map<std::size_t, bool> may_close;
    auto watch = controller->observe([&] {
        std::size_t tag = controller->phase().index();
        if (!may_close.contains(tag)) may_close[tag] = root->confirm_close();
    });
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive([&] { return controller->device_state().restarting(); }));
    const std::map<std::size_t, bool> expected = {
        {app::FirmwarePhase(phase::Downloading{}).index(), false},
        {app::FirmwarePhase(phase::Writing{}).index(), false},
        {app::FirmwarePhase(phase::Finalizing{}).index(), false},
        {app::FirmwarePhase(phase::Idle{}).index(), true},  // restarting between the steps
    };
    EXPECT_EQ(may_close, expected);
    ASSERT_EQ(ui->prompts.size(), 3u);
    for (const auto& prompt : ui->prompts) {
        EXPECT_EQ(prompt, (app::Prompt{"An update is in progress",
                                       "Wait for it to finish before closing Korvane.",
                                       {"OK"}}));
    }
    ASSERT_TRUE(controller->pending_update());
    EXPECT_TRUE(root->confirm_close());
}

// Nothing lets a step go while it writes: every operation that lets a device go is refused, the
// step writes on, finalises and restarts the device, the page shows it all along and the window
// stays open.
TEST_F(DeviceControllerTest, NothingLetsAWritingStepGo) {
    sim.add(board("a", "1.0.0"));
    sim.add(board("b", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.1.0"}});
    start();
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 2; }));
    controller->connect_device(row_of("a"));
    settle();
    const auto chosen = controller->connected_device()->usb.info.serial_number;
    sim.fault("a", {.kind = "delay", .request = "WriteUpdateBlock", .ms = 100});
    controller->start_firmware_update(std::get<phase::Available>(controller->phase()).steps, 0);
    ASSERT_TRUE(drive([&] { return in_phase<phase::Writing>(); })) << phase_text();

    klog::ScopedCapture capture;
    const std::vector<std::pair<const char*, std::function<void()>>> attempts = {
        {"Disconnect", [&] { controller->disconnect_device(); }},
        {"the other board", [&] { controller->connect_device(1); }},
        {"the first board", [&] { controller->connect_device(0); }},
        {"All devices", [&] { controller->connect_device(2); }},
        {"Retry", [&] { controller->retry_after_failure(); }},
        {"Connect", [&] { controller->open_chosen_device(true); }},
        {"Restart Now", [&] { controller->restart_and_reopen(); }},
        {"Check Again", [&] { controller->check_for_updates(); }},
        {"Identify", [&] { controller->identify_device(); }},
        {"another channel", [&] { EXPECT_FALSE(controller->change_channel(Channel::Beta)); }},
    };
    for (const auto& [what, attempt] : attempts) {
        attempt();
        EXPECT_TRUE(app::is_busy(controller->phase())) << what << ": " << phase_text();
        EXPECT_TRUE(controller->pending_update()) << what;
        EXPECT_EQ(controller->connected_device()->usb.info.serial_number, chosen) << what;
        EXPECT_FALSE(controller->letting_go()) << what;
        EXPECT_FALSE(controller->all_devices()) << what;
        const app::FirmwarePanelView panel = app::firmware_panel_view(app::page_state(*controller));
        EXPECT_TRUE(panel.keep_plugged_in) << what;
        EXPECT_FALSE(root->confirm_close()) << what;
    }

    ASSERT_TRUE(drive([&] { return in_phase<phase::Updated>(); }, 60s)) << phase_text();
    EXPECT_EQ(count(sim.requests("a"), "FinaliseUpdate"), 1u);
    EXPECT_EQ(*sim.state("a").find("version")->as_string(), "1.1.0");
    EXPECT_TRUE(capture->records_with("Firmware update failed").empty());
}

TEST_F(DeviceControllerTest, SettingsChangesAreLoggedSavedAndKeptWhenTheSaveFails) {
    start();
    {
        klog::ScopedCapture capture;
        root->set_channel(Channel::Stable);  // the channel in force: nothing at all
        EXPECT_TRUE(capture->records_with("Update channel changed").empty());
        EXPECT_FALSE(fs::exists(home_ / "Korvane" / "settings.json"));

        root->set_channel(Channel::Beta);
        auto logged = capture->records_with("Update channel changed");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].target, "korvane_gui::updater");
        EXPECT_EQ(logged[0].field_text("channel"), "beta");
        ASSERT_TRUE(saves_ended());
        EXPECT_EQ(read_settings_file(), app::settings_text(root->settings()));
        EXPECT_EQ(root->settings().channel, Channel::Beta);
    }
    // A roaming folder that cannot be made: both saves fail, and the values stay.
    fs::remove_all(home_ / "Korvane");
    std::ofstream(home_ / "Korvane") << "a file where the folder should be";
    root->set_channel(Channel::Nightly);
    root->set_usage_data(false);
    ASSERT_TRUE(saves_ended());
    ASSERT_EQ(ui->notifications.size(), 2u);
    EXPECT_TRUE(ui->notifications[0].starts_with("Could not save the update channel: "));
    EXPECT_TRUE(ui->notifications[1].starts_with("Could not save the setting: "));
    EXPECT_EQ(root->settings().channel, Channel::Nightly);
    EXPECT_FALSE(root->settings().telemetry);
    EXPECT_FALSE(app::telemetry_enabled.load());
    root->set_usage_data(true);
    EXPECT_TRUE(app::telemetry_enabled.load());
}

TEST(FirmwarePhases, TheBusySetIsDownloadingWritingFinalizingAndBootloader) {
    const std::vector<std::pair<app::FirmwarePhase, bool>> cases = {
        {phase::Idle{}, false},           {phase::Checking{}, false},
        {phase::UpToDate{}, false},       {phase::Available{}, false},
        {phase::Downloading{0.5f}, true}, {phase::Writing{0.5f}, true},
        {phase::Finalizing{}, true},      {phase::Updated{"1.0.0"}, false},
        {phase::Unavailable{"x"}, false}, {phase::Bootloader{}, true},
        {phase::Failed{"x"}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].first.index(), i) << "tag order";
        EXPECT_EQ(app::is_busy(cases[i].first), cases[i].second) << i;
    }
}

}  // namespace
