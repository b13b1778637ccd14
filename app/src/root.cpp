#include "korvane/app/root.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "clock.hpp"
#include "jobs.hpp"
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

// The pauses between two tries of the settings lock while a save waits for it.
constexpr Clock::Duration kFirstLockPause = std::chrono::milliseconds(1);
constexpr Clock::Duration kLongestLockPause = std::chrono::milliseconds(8);

std::string save_failure(SettingsField field, const std::string& error) {
    if (field == SettingsField::Channel) {
        return fmt::format("Could not save the update channel: {}", error);
    }
    return fmt::format("Could not save the setting: {}", error);
}

}  // namespace

// What this copy's saves share with the tasks and jobs that make them: each write of the file
// holds `mutex`, and once a released root has handed what it had left to its last save
// (`handed_over`), a save still waiting writes nothing more, so that no older value lands after a
// newer one.
struct SettingsSaves {
    std::mutex mutex;
    bool handed_over = false;
};

namespace {

using SaveResult = std::expected<void, SettingsError>;

// One try of the lock, no wait, unless the root handed its saves over.
SaveResult try_save(SettingsSaves& saves, const std::optional<std::filesystem::path>& path,
                    const Settings& own, SettingsField field) {
    std::lock_guard lock(saves.mutex);
    if (saves.handed_over) return {};
    return save_setting_at(path, own, field, std::chrono::milliseconds(0));
}

// Tries the lock again after a short pause, and again, until the save is made or fails
// otherwise, or kSettingsLockWait on the clock has passed since it was first found held.
rt::Async<SaveResult> save_when_free(rt::Runtime& runtime, std::shared_ptr<Clock> clock,
                                     std::shared_ptr<SettingsSaves> saves,
                                     std::optional<std::filesystem::path> path, Settings own,
                                     SettingsField field) {
    const Clock::TimePoint deadline = clock->now() + kSettingsLockWait;
    Clock::Duration pause = kFirstLockPause;
    auto attempt = [&saves, &path, &own, field] { return try_save(*saves, path, own, field); };
    const SettingsError locked{SettingsError::Kind::Locked, {}};
    for (;;) {
        const Clock::TimePoint now = clock->now();
        if (now >= deadline) co_return std::unexpected(locked);
        co_await clock->sleep_for(std::min(pause, deadline - now));
        pause = std::min(pause * 2, kLongestLockPause);
        SaveResult saved = co_await runtime.run_blocking(attempt);
        if (saved || saved.error().kind != SettingsError::Kind::Locked) co_return saved;
    }
}

// A save, off the GUI thread from its first try on: the lock is nearly always free, and the
// save is made at once; when another copy holds it, the save waits for it.
rt::Async<SaveResult> save_task(rt::Runtime& runtime, std::shared_ptr<Clock> clock,
                                std::shared_ptr<SettingsSaves> saves,
                                std::optional<std::filesystem::path> path, Settings own,
                                SettingsField field) {
    auto attempt = [&saves, &path, &own, field] { return try_save(*saves, path, own, field); };
    SaveResult saved = co_await runtime.run_blocking(attempt);
    if (saved || saved.error().kind != SettingsError::Kind::Locked) co_return saved;
    auto waiting = save_when_free(runtime, std::move(clock), std::move(saves), std::move(path),
                                  std::move(own), field);
    co_return co_await std::move(waiting);
}

std::string_view field_name(SettingsField field) {
    return field == SettingsField::Channel ? "channel" : "telemetry";
}

}  // namespace

Root::Root(RootContext context)
    : ui_(std::move(context.ui)),
      config_(std::move(context.config)),
      settings_(std::move(context.settings)) {}

Root::~Root() {
    if (!waiting_) return;
    // A save is still under way: the last save, on the blocking pool, writes the newest value of
    // every field not yet saved, once the lock is free (or after the usual wait). Nobody is left
    // to notify of a failure, so it is logged.
    std::vector<SettingsField> fields = queued_;
    if (std::find(fields.begin(), fields.end(), *waiting_) == fields.end()) {
        fields.insert(fields.begin(), *waiting_);
    }
    runtime_->spawn_blocking(
        [saves = saves_, path = settings_path(), record = settings_, fields = std::move(fields)] {
            std::lock_guard lock(saves->mutex);
            saves->handed_over = true;
            for (SettingsField field : fields) {
                auto saved = save_setting_at(path, record, field);
                if (!saved) {
                    KLOG_WARN(kTarget, "Could not save a setting as the window closed",
                              {"setting", field_name(field)}, {"error", saved.error().text()});
                }
            }
        });
}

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
    self->runtime_ = &runtime;
    self->clock_ = clock ? clock : system_clock();
    self->saves_ = std::make_shared<SettingsSaves>();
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
    save(SettingsField::Channel);
    controller_->change_channel(channel);
    changed();
}

void Root::set_usage_data(bool on) {
    telemetry_enabled.store(on);
    settings_.telemetry = on;
    save(SettingsField::Telemetry);
    changed();
}

void Root::save(SettingsField field) {
    if (waiting_) {
        if (std::find(queued_.begin(), queued_.end(), field) == queued_.end()) {
            queued_.push_back(field);
        }
        return;
    }
    // The file's reads, writes and renames run on the blocking pool, and a wait for the lock as a
    // task: the window goes on meanwhile.
    waiting_ = field;
    run_job(*runtime_, ui_, weak_from_this(),
            save_task(*runtime_, clock_, saves_, settings_path(), settings_, field),
            [field](Root& self, rt::TaskResult<SaveResult> result) {
                self.on_saved(field, failure_text(result));
            });
}

void Root::on_saved(SettingsField field, std::optional<std::string> error) {
    waiting_.reset();
    if (error) ui_->notify(save_failure(field, *error));
    // What changed meanwhile, with the values in force now.
    while (!waiting_ && !queued_.empty()) {
        const SettingsField next = queued_.front();
        queued_.erase(queued_.begin());
        save(next);
    }
}

bool Root::confirm_close() {
    if (!update_running()) return true;
    ui_->warn(Prompt{
        "An update is in progress", "Wait for it to finish before closing Korvane.", {"OK"}});
    return false;
}

}  // namespace korvane::app
