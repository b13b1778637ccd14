#pragma once
// The Updater's runtime side: what its jobs run on and the results they bring back.

#include <expected>
#include <optional>
#include <string>

#include "firmware_write.hpp"
#include "korvane/app/updater.hpp"
#include "korvane/client/device.hpp"
#include "korvane/client/reflash.hpp"
#include "korvane/client/usb.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/update.hpp"

namespace korvane::app {

struct Updater::Links {
    Links(rt::Runtime& rt, Hardware hw) : runtime(rt), hardware(std::move(hw)) {}

    rt::Runtime& runtime;
    Hardware hardware;
    std::optional<bootloader::BootloaderImage> bootloader_image;
    client::BootloaderDigest bootloader;  // the image's digest, which the open compares
    std::optional<http::Client> client;
    std::optional<client::Transport> connection;
    std::optional<rt::Task<void>> watch;
    std::optional<rt::Task<std::expected<client::OpenOutcome, client::OpenError>>> open_task;

    // Shuts the link down on the runtime: releasing one waits for its USB transfers, which the
    // GUI thread never does.
    void release(client::Transport transport);
    void release_connection();
    // Sends Restart on the runtime and ends the link; nobody awaits it.
    void restart(client::Transport transport);
    client::ReflashOptions reflash_options() const {
        client::ReflashOptions options;
        options.usb = hardware.usb;
        options.serial = hardware.serial;
        return options;
    }

    static rt::Async<void> watch_loop(client::DeviceWatch watch, std::shared_ptr<Ui> ui,
                                      std::weak_ptr<Updater> owner);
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

// A device request job's outcome: the link back (unless the task itself failed) and the error
// text or the settings read.
struct RequestOutcome {
    std::optional<client::Transport> transport;  // always present once the task has ended
    std::expected<std::optional<client::NetworkSettings>, std::string> result;
};

struct Updater::RequestResult {
    rt::TaskResult<RequestOutcome> value;
};

struct Updater::NetworkRequest {
    enum class Kind { Get, Set, Reset };
    Kind kind = Kind::Get;
    client::NetworkSettingsChange change;  // Set
};

}  // namespace korvane::app
