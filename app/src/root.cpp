#include "korvane/app/root.hpp"

#include <fmt/format.h>

#include <utility>

#include "korvane/app/device_controller.hpp"
#include "korvane/app/device_list.hpp"
#include "korvane/app/driver.hpp"
#include "korvane/app/telemetry.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "korvane/net/http.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiUpdater;

}  // namespace

Root::Root(RootContext context)
    : ui_(std::move(context.ui)),
      config_(std::move(context.config)),
      settings_(std::move(context.settings)) {}

Root::~Root() = default;

std::expected<std::shared_ptr<Root>, std::string> Root::create(RootContext context) {
    http::ClientOptions options;
    options.connect_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(kHttpConnectTimeout);
    options.read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHttpReadTimeout);
    options.low_speed = {kHttpLowSpeedBytesPerSecond,
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             context.low_speed_time.value_or(kHttpLowSpeedTime))};
    options.ca_file = context.config.ca_file;
    // Every request of the release catalogue is authenticated: a manifest pointing at a plain
    // http image or bridge fails before anything is fetched from it.
    options.https_only = true;
    auto client = http::Client::create(options);
    if (!client) return std::unexpected("failed to set up the HTTP client");

    rt::Runtime& runtime = *context.runtime;
    Hardware hardware = context.hardware;
    auto bootloader_image = std::move(context.bootloader_image);
    auto clock = std::move(context.clock);
    auto request_jobs = std::move(context.request_jobs);
    std::shared_ptr<Root> self(new Root(std::move(context)));
    self->client_ = std::make_shared<const http::Client>(std::move(*client));
    self->devices_ = DeviceList::create(runtime, self->ui_, hardware.usb);
    self->controller_ = DeviceController::create(DeviceControllerContext{
        .runtime = &runtime,
        .ui = self->ui_,
        .releases_base_url = self->config_.releases_base_url,
        .hardware = hardware,
        .client = self->client_,
        .devices = self->devices_,
        .channel = self->settings_.channel,
        .bootloader_image = std::move(bootloader_image),
        .clock = std::move(clock),
        .request_jobs = std::move(request_jobs),
    });
    // The Settings page shows whether an update runs, which the Device page's controller knows.
    self->controller_subscription_ =
        self->controller_->observe([owner = std::weak_ptr<Root>(self)] {
            if (auto root = owner.lock()) root->changed();
        });
    // It reads the registry and starts the driver check.
    self->driver_ = Driver::create(runtime, self->ui_, *self->client_, self->config_);
    return self;
}

bool Root::update_running() const {
    return controller_->update_running();
}

void Root::set_channel(Channel channel) {
    if (channel == settings_.channel || update_running()) return;
    settings_.channel = channel;
    KLOG_INFO(kTarget, "Update channel changed", {"channel", channel_name(channel)});
    // Only the channel: what another copy of the program saved of the rest stays.
    if (auto saved = save_setting(settings_, SettingsField::Channel); !saved) {
        ui_->notify(fmt::format("Could not save the update channel: {}", saved.error().text()));
    }
    controller_->change_channel(channel);
    changed();
}

void Root::set_usage_data(bool on) {
    telemetry_enabled.store(on);
    settings_.telemetry = on;
    if (auto saved = save_setting(settings_, SettingsField::Telemetry); !saved) {
        ui_->notify(fmt::format("Could not save the setting: {}", saved.error().text()));
    }
    changed();
}

bool Root::confirm_close() {
    if (!update_running()) return true;
    ui_->warn(Prompt{
        "An update is in progress", "Wait for it to finish before closing Korvane.", {"OK"}});
    return false;
}

}  // namespace korvane::app
