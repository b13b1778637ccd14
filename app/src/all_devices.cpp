/*
 * Keeps one row per plugged device and moves the rows through listing, checking and updating by
 * starting jobs whose handlers come back with the page and a row index. A listing replaces the
 * rows and starts a check for each; a check leaves the row up to date, unavailable, failed or
 * available with its steps, and those steps are the plan an update installs. refreshing_, the
 * Checking statuses and running_updates_ decide what may start, while refresh_pending_ holds a
 * request that came too early. Handlers test the index before touching a row.
 */
#include "korvane/app/all_devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "all_devices_tasks.hpp"
#include "jobs.hpp"
#include "korvane/app/device_texts.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiAllDevices;

using RowUpdateEnd = std::expected<UpdatedDevice, std::string>;

// One device's task: its update inside the span, which closes when the task ends.
rt::Async<RowUpdateEnd> device_task(DeviceAccess access, client::DeviceAddress identity,
                                    std::vector<releases::Release> plan, http::Client client,
                                    Progress<DeviceRowStatus> progress,
                                    rt::CancellationToken unplugged, log::Span span) {
    auto entered = span.enter();
    auto updating =
        run_device_update(std::move(access), std::move(identity), std::move(plan),
                          std::move(client), std::move(progress), std::move(unplugged));
    RowUpdateEnd result = co_await std::move(updating);
    // The outcome is logged here and also returned, so the row can show the same error text.
    if (result) {
        KLOG_INFO(kTarget, "Firmware updates installed");
    } else {
        KLOG_ERROR(kTarget, "Firmware update failed", {"error", result.error()});
    }
    co_return result;
}

}  // namespace

// What the page's tasks run on.
struct AllDevices::Tasks {
    rt::Runtime& runtime;
    std::shared_ptr<Ui> ui;
    DeviceAccess access;
    http::Client client;
    std::string releases_base_url;
    // Each running update's token, by row, which an unplug during its download cancels.
    std::vector<std::optional<rt::CancellationToken>> unplugged;

    static void on_update_finished(AllDevices& self, std::size_t index,
                                   rt::TaskResult<RowUpdateEnd> result);
};

void AllDevices::Tasks::on_update_finished(AllDevices& self, std::size_t index,
                                           rt::TaskResult<RowUpdateEnd> result) {
    // Counted down first, because the choice at the end tests the new value: with two updates
    // running, the first to end leaves 1 and redraws its row, the second leaves 0 and changes the
    // page.
    --self.running_updates_;
    // An empty slot makes stop_unplugged_downloads pass over this row from now on.
    if (index < self.tasks_->unplugged.size()) self.tasks_->unplugged[index].reset();
    if (index < self.rows_.size()) {
        DeviceRow& entry = self.rows_[index];
        if (auto error = failure_text(result)) {
            entry.status = row::Failed{fmt::format("Update failed: {}", *error)};
        } else {
            // The double dereference goes through the task's result and then the update's own
            // expected; it is valid only because failure_text found no failure.
            UpdatedDevice& updated = **result;
            entry.device = std::move(updated.device);
            // Copied, not moved, since the next line still needs the string for the status.
            entry.firmware = updated.firmware;
            entry.status = row::Updated{std::move(updated.firmware)};
        }
    }
    // Only whether updates run shows beyond the row: the last to end changes the page.
    if (self.running_updates_ > 0 && index < self.rows_.size()) {
        self.row_changed(index);
    } else {
        self.changed();
    }
}

AllDevices::AllDevices(AllDevicesContext context) : channel_(context.channel) {
    // A null clock in the context falls back to the system clock; runtime and client are
    // dereferenced below and must not be null.
    std::shared_ptr<Clock> clock = context.clock ? std::move(context.clock) : system_clock();
    DeviceAccess access{context.runtime, std::move(context.usb), context.bootloader,
                        std::move(clock)};
    // The token list is left out here and stays empty until update_all sizes it to the rows.
    tasks_ =
        std::unique_ptr<Tasks>(new Tasks{*context.runtime, std::move(context.ui), std::move(access),
                                         *context.client, std::move(context.releases_base_url)});
}

// Defined where Tasks is a complete type, which a std::unique_ptr needs in order to destroy what
// it owns.
AllDevices::~AllDevices() = default;

std::shared_ptr<AllDevices> AllDevices::create(AllDevicesContext context) {
    return std::shared_ptr<AllDevices>(new AllDevices(std::move(context)));
}

// Read from the statuses, with no separate counter: a check counts as ended as soon as its row
// gets another status. Without rows this is false.
bool AllDevices::any_checking() const {
    return std::any_of(rows_.begin(), rows_.end(), [](const DeviceRow& row) {
        return std::holds_alternative<row::Checking>(row.status);
    });
}

bool AllDevices::idle() const {
    return running_updates_ == 0 && !refreshing_ && !any_checking();
}

// --- Listing ------------------------------------------------------------------------------------

void AllDevices::refresh() {
    refresh(std::vector<rt::CancellationToken>());
}

void AllDevices::refresh(std::vector<rt::CancellationToken> after) {
    // Set before the job starts, so that requests arriving during the listing are held back. The
    // old rows stay until the result is in.
    refreshing_ = true;
    list_error_.reset();
    refresh_pending_ = false;
    changed();

    run_job(tasks_->runtime, tasks_->ui, weak(),
            list_devices_task(tasks_->access, std::move(after)),
            [](AllDevices& self, auto result) {
                // Must come before refresh_if_pending below, which does nothing while this flag is
                // set.
                self.refreshing_ = false;
                if (auto error = failure_text(result)) {
                    self.rows_.clear();
                    self.list_error_ = fmt::format("Could not look for devices: {}", *error);
                } else {
                    // The old rows go; every new row is checked, all at once.
                    self.rows_.clear();
                    for (client::UsbDevice& device : **result) {
                        self.rows_.push_back(DeviceRow{std::move(device), std::nullopt,
                                                       DeviceRowStatus(row::Checking{})});
                    }
                    // Starts only after every row is in place and marked Checking, so no check can
                    // be taken for the last one while others have yet to start.
                    for (std::size_t index = 0; index < self.rows_.size(); ++index) {
                        self.start_check(index);
                    }
                }
                // After a failed or empty listing: a refresh asked for meanwhile starts now.
                self.refresh_if_pending();
                self.changed();
            });
}

void AllDevices::start_check(std::size_t index) {
    // The device text and channel are fixed now: set_channel may change channel_ while the check
    // runs, and the log must name the channel that was asked.
    std::string device = device_id_text(rows_[index].device);
    Channel channel = channel_;
    auto identity = client::DeviceAddress::from_usb(rows_[index].device);
    run_job(
        tasks_->runtime, tasks_->ui, weak(),
        check_device(tasks_->access, std::move(identity), tasks_->client, channel,
                     tasks_->releases_base_url),
        [index, device, channel](AllDevices& self, auto result) {
            if (index < self.rows_.size()) {
                DeviceRow& entry = self.rows_[index];
                if (auto error = failure_text(result)) {
                    KLOG_WARN(kTarget, "Could not check for firmware updates", {"device", device},
                              {"channel", channel_name(channel)}, {"error", *error});
                    entry.status =
                        row::Failed{fmt::format("Could not check for updates: {}", *error)};
                } else {
                    RowCheckEnd& outcome = **result;
                    entry.firmware = std::move(outcome.firmware);
                    auto& check = outcome.check.value;
                    if (auto* available = std::get_if<releases::UpdateCheck::Available>(&check)) {
                        entry.status = row::Available{std::move(available->steps)};
                    } else if (auto* current =
                                   std::get_if<releases::UpdateCheck::UpToDate>(&check)) {
                        entry.status = row::UpToDate{std::move(current->ahead_of)};
                    } else {
                        // std::get throws if the check holds anything but Unavailable, so a new
                        // alternative needs its own branch above.
                        auto reason = std::get<releases::UpdateCheck::Unavailable>(check).reason;
                        entry.status = row::Unavailable{unavailable_text(reason)};
                    }
                }
            }
            // The last check to end leaves the page idle, with its buttons, and starts a refresh
            // asked for while they ran; until then only the row changed.
            if (index < self.rows_.size() && self.any_checking()) {
                self.row_changed(index);
            } else {
                self.refresh_if_pending();
                self.changed();
            }
        });
}

void AllDevices::refresh_if_pending() {
    // refresh clears the pending flag, so several requests made during one listing or round of
    // checks lead to a single new listing.
    if (refresh_pending_ && !refreshing_ && !any_checking()) refresh();
}

// --- What asks for a new listing
// ------------------------------------------------------------------

void AllDevices::on_devices_changed(const std::vector<client::UsbDevice>& devices) {
    // Comes before the early returns, as a download must stop even when no new listing follows.
    if (running_updates_ > 0) stop_unplugged_downloads(devices);
    if (refreshing_) return;
    // Same count and a matching row for each device, in whatever order. Rows A and B against
    // devices A and C have equal counts, but C matches no row, so the list has changed.
    bool unchanged = devices.size() == rows_.size() &&
                     std::all_of(devices.begin(), devices.end(), [&](const client::UsbDevice& d) {
                         return std::any_of(rows_.begin(), rows_.end(), [&](const DeviceRow& row) {
                             return client::DeviceAddress::from_usb(row.device).matches(d);
                         });
                     });
    // During updates the rows must stay put: the running jobs report by index, and a restarting
    // device drops out of the list for a while.
    if (unchanged || running_updates_ > 0) return;
    if (any_checking()) {
        refresh_pending_ = true;
    } else {
        refresh();
    }
}

void AllDevices::stop_unplugged_downloads(const std::vector<client::UsbDevice>& devices) {
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        if (index >= tasks_->unplugged.size() || !tasks_->unplugged[index]) continue;
        // A device restarting leaves the bus on purpose, and a write or a finalisation reports
        // its own failure: only a download goes on without the device.
        const auto* updating = std::get_if<row::Updating>(&rows_[index].status);
        if (!updating || !std::holds_alternative<phase::Downloading>(updating->phase)) continue;
        const auto identity = client::DeviceAddress::from_usb(rows_[index].device);
        const bool listed =
            std::any_of(devices.begin(), devices.end(),
                        [&](const client::UsbDevice& d) { return identity.matches(d); });
        // The row is not touched here; the cancelled update ends with its own error, which
        // on_update_finished puts into the row.
        if (!listed) tasks_->unplugged[index]->cancel();
    }
}

void AllDevices::set_channel(Channel channel) {
    if (running_updates_ > 0) return;
    // Stored before check_again, so a refresh starting at once checks with the new channel. If
    // checks are still running, they finish with the old one and the pending refresh repeats them
    // with the new.
    channel_ = channel;
    check_again();
    changed();
}

void AllDevices::check_again() {
    if (running_updates_ > 0) return;
    if (refreshing_ || any_checking()) {
        refresh_pending_ = true;
    } else {
        refresh();
    }
}

// --- Updating
// -------------------------------------------------------------------------------------

void AllDevices::update_all() {
    if (running_updates_ > 0 || refreshing_ || any_checking()) return;
    // One empty slot per row; only rows whose update starts below get a token.
    tasks_->unplugged.assign(rows_.size(), std::nullopt);
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        DeviceRow& entry = rows_[index];
        auto* available = std::get_if<row::Available>(&entry.status);
        // An empty plan must be skipped, since front() and back() below are undefined on an empty
        // vector.
        if (!available || available->steps.empty()) continue;
        // Copied before the status is replaced, because that assignment destroys the Available
        // that `available` points into.
        std::vector<releases::Release> plan = available->steps;
        const std::uint64_t total = plan.size();
        // Shows the first step's version, not the last: with steps 1.1 and 1.2 the row starts at
        // 1.1, step 1 of 2, while the log's "to" field is 1.2.
        entry.status = row::Updating{plan.front().version, phase::Downloading{0.0f}, 1, total};

        log::Fields fields;
        fields.emplace_back("device", device_id_text(entry.device));
        fields.emplace_back("from", entry.firmware.value_or(std::string()));
        fields.emplace_back("to", plan.back().version);
        fields.emplace_back("steps", total);
        fields.emplace_back("all_devices", true);
        log::Span span =
            log::Span::open(log::Level::Info, kTarget, "firmware_update", std::move(fields));

        auto identity = client::DeviceAddress::from_usb(entry.device);
        rt::CancellationToken unplugged;
        // The slot and the task get the same token, so cancelling it through the slot reaches the
        // running download.
        tasks_->unplugged[index] = unplugged;
        auto entered = span.enter();
        run_job_with_progress<DeviceRowStatus>(
            tasks_->runtime, tasks_->ui, weak(),
            [&](Progress<DeviceRowStatus> progress) {
                return device_task(tasks_->access, std::move(identity), std::move(plan),
                                   tasks_->client, std::move(progress), unplugged,
                                   std::move(span));
            },
            [index](AllDevices& self, DeviceRowStatus status) {
                if (index >= self.rows_.size()) return;
                self.rows_[index].status = std::move(status);
                self.row_changed(index);
            },
            [index](AllDevices& self, auto result) {
                Tasks::on_update_finished(self, index, std::move(result));
            });
        // Matched by the decrement in on_update_finished; rows skipped above are never counted.
        ++running_updates_;
    }
    changed();
}

}  // namespace korvane::app
