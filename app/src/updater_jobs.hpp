#pragma once
// The Updater's runtime side: what its jobs run on, the device link it lends them, and the
// results they bring back.

#include <expected>
#include <optional>
#include <string>

#include "device_link.hpp"
#include "firmware_write.hpp"
#include "korvane/app/updater.hpp"
#include "korvane/client/device.hpp"
#include "korvane/client/reflash.hpp"
#include "korvane/client/usb.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/update.hpp"

namespace korvane::app {

struct Updater::Jobs {
    Jobs(rt::Runtime& rt, Hardware hw, std::shared_ptr<const http::Client> c)
        : runtime(rt), hardware(std::move(hw)), client(std::move(c)), link(rt) {}

    rt::Runtime& runtime;
    Hardware hardware;
    std::shared_ptr<const http::Client> client;
    std::optional<bootloader::BootloaderImage> bootloader_image;
    client::BootloaderDigest bootloader;  // the image's digest, which the open compares
    DeviceLink link;
    // The open under way, aborted when it passes its time limit.
    std::optional<rt::Task<std::expected<client::OpenOutcome, client::OpenError>>> open_task;
    // Stops the device request, or the bootloader update's question for the MAC address, under
    // way: its time limit or a disconnect.
    rt::CancellationToken stop;

    // Sends Restart on the runtime and ends the link; nobody awaits it.
    void restart(client::Transport transport);
    client::ReflashOptions reflash_options() const {
        client::ReflashOptions options;
        options.usb = hardware.usb;
        options.serial = hardware.serial;
        return options;
    }
};

struct Updater::OpenResult {
    rt::TaskResult<std::expected<client::OpenOutcome, client::OpenError>> value;
};

struct Updater::CheckResult {
    rt::TaskResult<std::expected<releases::UpdateCheck, releases::UpdateError>> outcome;
    Channel channel;
    std::string firmware;  // the version the check ran for
};

struct Updater::WriteResult {
    rt::TaskResult<WriteOutcome> value;
};

// Runs in debug builds at the end of the outermost Updater operation or result handler: the state
// it leaves must be one of the legal combinations (updater_state.cpp). Nested operations (an open
// that starts a check) are checked once, at the end of the outer one.
class Updater::StateCheck {
  public:
    explicit StateCheck(const Updater& updater) : updater_(updater) { ++depth(); }
    ~StateCheck() {
        if (--depth() == 0) updater_.check_state();
    }
    StateCheck(const StateCheck&) = delete;
    StateCheck& operator=(const StateCheck&) = delete;

  private:
    static int& depth() {
        thread_local int value = 0;
        return value;
    }
    const Updater& updater_;
};

}  // namespace korvane::app
