// The Updater's device request jobs (Identify and the Wi-Fi settings) and the bootloader update.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "jobs.hpp"
#include "korvane/client/device.hpp"
#include "korvane/client/network.hpp"
#include "korvane/client/reflash.hpp"
#include "korvane/client/system.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "updater_links.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiUpdater;
constexpr std::string_view kNetworkTarget = log::targets::kGuiUpdaterNetwork;

// The argument byte of the Device page's Identify.
constexpr std::uint8_t kIdentifyArgument = 10;

rt::Async<RequestOutcome> identify_task(client::Transport transport) {
    auto done = co_await client::identify(transport, kIdentifyArgument);
    RequestOutcome outcome{std::move(transport), std::optional<client::NetworkSettings>()};
    if (!done) outcome.result = std::unexpected(done.error().text());
    co_return outcome;
}

template <typename E>
std::expected<std::optional<client::NetworkSettings>, std::string> settings_or_text(
    std::expected<client::NetworkSettings, E> result) {
    if (!result) return std::unexpected(result.error().text());
    return std::optional<client::NetworkSettings>(std::move(*result));
}

NetworkInputs inputs_from(const client::NetworkSettings& settings) {
    NetworkInputs inputs;
    inputs.name = settings.name;
    inputs.ap_password = settings.ap_password.value_or("");
    if (settings.station) {
        inputs.ssid = settings.station->ssid;
        inputs.station_password = settings.station->password.value_or("");
    }
    return inputs;
}

// White space as the input fields may hold it, in UTF-8: the ASCII controls and space, and the
// Unicode space characters.
constexpr std::string_view kSpaces[] = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// The length of the space character at the start of `text` (or at its end); 0 for none.
std::size_t edge_space(std::string_view text, bool at_end) {
    for (std::string_view space : kSpaces) {
        if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
    }
    return 0;
}

// The text without its leading and trailing white space.
std::string trimmed(std::string_view text) {
    while (std::size_t n = edge_space(text, false)) text.remove_prefix(n);
    while (std::size_t n = edge_space(text, true)) text.remove_suffix(n);
    return std::string(text);
}

// The change one text field asks for: none when its input is empty, or equals the device's value
// as typed or once trimmed; an input that matches before trimming is untouched, so a value with
// an edge space that the user did not edit is never rewritten.
std::optional<std::string> text_change(const std::string& typed,
                                       const std::optional<std::string>& on_device) {
    if (on_device && typed == *on_device) return std::nullopt;
    std::string text = trimmed(typed);
    if (text.empty() || (on_device && text == *on_device)) return std::nullopt;
    return text;
}

}  // namespace

// --- The request jobs
// -----------------------------------------------------------------------------

void Updater::identify_device() {
    if (request_in_flight_ || is_busy(phase_) || !links_->connection) return;
    client::Transport transport = std::move(*links_->connection);
    links_->connection.reset();
    request_in_flight_ = true;
    changed();
    run_job(links_->runtime, ui_, weak(), identify_task(std::move(transport)),
            [](Updater& self, auto result) {
                self.on_identify_result(RequestResult{std::move(result)});
            });
}

void Updater::take_link_back(RequestResult& result) {
    RequestOutcome& outcome = *result.value;
    if (device_state_.connected() && !links_->connection) {
        links_->connection = std::move(outcome.transport);
    } else {
        links_->release(std::move(*outcome.transport));
    }
}

void Updater::on_identify_result(RequestResult result) {
    request_in_flight_ = false;
    std::optional<std::string> error;
    if (!result.value) {
        error = result.value.error().text();  // the link went with the task
    } else {
        take_link_back(result);
        if (!result.value->result) error = result.value->result.error();
    }
    if (error) KLOG_WARN(kTarget, "Could not identify the device", {"error", *error});
    changed();
}

void Updater::run_network_request(NetworkRequest request) {
    // The section belongs to the chosen device; another device's settings, typed texts (its
    // passwords among them), notice and saved state go before it changes hands.
    if (network_.owner != chosen_address_) {
        std::uint64_t revision = network_.revision;
        network_ = NetworkSection{};
        network_.revision = revision + 1;
    }
    network_.owner = chosen_address_;
    network_.notice.reset();
    if (request_in_flight_ || is_busy(phase_) || !links_->connection) {
        changed();
        return;
    }
    client::Transport transport = std::move(*links_->connection);
    links_->connection.reset();
    request_in_flight_ = true;
    changed();

    bool changes = request.kind != NetworkRequest::Kind::Get;
    auto task = [](client::Transport t, NetworkRequest r) -> rt::Async<RequestOutcome> {
        RequestOutcome outcome{std::move(t), std::optional<client::NetworkSettings>()};
        client::Transport& link = *outcome.transport;
        switch (r.kind) {
            case NetworkRequest::Kind::Get: {
                auto got = co_await client::get_network_settings(link);
                outcome.result = settings_or_text(std::move(got));
                break;
            }
            case NetworkRequest::Kind::Set: {
                auto set = co_await client::set_network_settings(link, std::move(r.change));
                outcome.result = settings_or_text(std::move(set));
                break;
            }
            case NetworkRequest::Kind::Reset: {
                auto reset = co_await client::reset_network_settings(link);
                outcome.result = settings_or_text(std::move(reset));
                break;
            }
        }
        co_return outcome;
    };
    run_job(links_->runtime, ui_, weak(), task(std::move(transport), std::move(request)),
            [changes, owner = network_.owner](Updater& self, auto result) {
                self.on_network_settings(RequestResult{std::move(result)}, changes, owner);
            });
}

void Updater::on_network_settings(RequestResult result, bool changes,
                                  std::optional<client::DeviceAddress> owner) {
    request_in_flight_ = false;
    std::expected<std::optional<client::NetworkSettings>, std::string> outcome =
        std::unexpected(std::string());
    if (!result.value) {
        outcome = std::unexpected(result.value.error().text());  // the link went with the task
    } else {
        take_link_back(result);
        outcome = std::move(result.value->result);
    }
    if (owner != network_.owner) {
        // The answer of a device the section no longer belongs to.
        changed();
        return;
    }
    if (outcome && *outcome) {
        client::NetworkSettings& settings = **outcome;
        KLOG_INFO(kNetworkTarget, "Network settings", {"changed", changes},
                  {"wifi_mode", settings.wifi_mode}, {"wifi_state", settings.station_state});
        network_.chosen_mode = settings.wifi_mode;
        network_.inputs = inputs_from(settings);
        network_.device_settings = std::move(settings);
        ++network_.revision;
        network_.saved = network_.saved || changes;
    } else {
        std::string error = outcome ? std::string() : outcome.error();
        KLOG_WARN(kNetworkTarget, "Network settings request failed", {"error", error});
        network_.notice = std::move(error);
    }
    changed();
}

void Updater::read_network_settings() {
    run_network_request(NetworkRequest{});
}

void Updater::reset_network_settings() {
    NetworkRequest request;
    request.kind = NetworkRequest::Kind::Reset;
    run_network_request(std::move(request));
}

void Updater::choose_wifi_mode(client::WifiMode mode) {
    network_.chosen_mode = mode;
    changed();
}

void Updater::set_network_input(NetworkInput input, std::string text) {
    if (!network_.inputs) return;
    switch (input) {
        case NetworkInput::Name:
            network_.inputs->name = std::move(text);
            break;
        case NetworkInput::AccessPointPassword:
            network_.inputs->ap_password = std::move(text);
            break;
        case NetworkInput::Ssid:
            network_.inputs->ssid = std::move(text);
            break;
        case NetworkInput::StationPassword:
            network_.inputs->station_password = std::move(text);
            break;
    }
}

void Updater::save_network_settings() {
    if (!network_.device_settings || !network_.inputs) return;
    const client::NetworkSettings& device = *network_.device_settings;
    const NetworkInputs& form = *network_.inputs;

    client::NetworkSettingsChange change;
    bool any = false;
    if (auto name = text_change(form.name, device.name)) {
        change.name = client::TextChange::set(std::move(*name));
        any = true;
    }
    if (auto password = text_change(form.ap_password, device.ap_password)) {
        change.ap_password = client::TextChange::set(std::move(*password));
        any = true;
    }
    client::WifiMode mode = network_.chosen_mode.value_or(device.wifi_mode);
    if (mode != device.wifi_mode) {
        change.wifi_mode = mode;
        any = true;
    }
    // The network to join: only in Station mode and with an SSID; the SSID and its password
    // always go together, and an empty password means an open network. Each of the two that the
    // user left as the device has it goes as the device has it, edge spaces and all.
    if (mode == client::WifiMode::Station) {
        const std::optional<client::StationSettings>& current = device.station;
        std::string ssid =
            current && form.ssid == current->ssid ? current->ssid : trimmed(form.ssid);
        if (!ssid.empty()) {
            client::StationSettings wanted{std::move(ssid), std::nullopt};
            if (current && form.station_password == current->password.value_or("")) {
                wanted.password = current->password;
            } else if (std::string password = trimmed(form.station_password); !password.empty()) {
                wanted.password = std::move(password);
            }
            if (!current || wanted != *current) {
                change.station = std::move(wanted);
                any = true;
            }
        }
    }
    if (!any) {
        network_.notice = std::string(kNothingToSave);
        changed();
        return;
    }
    NetworkRequest request;
    request.kind = NetworkRequest::Kind::Set;
    request.change = std::move(change);
    run_network_request(std::move(request));
}

// --- The bootloader update
// ------------------------------------------------------------------------

namespace {

struct BootloaderJob {
    std::optional<client::Transport> transport;  // none: the device is in boot mode already
    client::MacAddress mac;
    bootloader::BootloaderImage image;
    client::ReflashOptions options;
};

rt::Async<std::expected<void, client::ReflashError>> reflash(BootloaderJob job,
                                                             client::BootloaderSteps steps) {
    client::MacAddress mac = job.mac;
    if (job.transport) {
        steps.send_now(BootloaderStep::restarting_into_boot());
        auto info = co_await client::get_system_info(*job.transport);
        if (!info) co_return std::unexpected(client::ReflashError::system_info(info.error()));
        mac = info->mac;
        client::Transport transport = std::move(*job.transport);
        job.transport.reset();
        auto restarted = co_await client::restart(std::move(transport), true);
        if (!restarted) co_return std::unexpected(client::ReflashError::restart(restarted.error()));
    }
    co_return co_await client::reflash_bootloader(std::move(job.image), std::move(steps), mac,
                                                  std::move(job.options));
}

// Runs the update and hands each step to the page, in order, then its outcome after the last of
// them: the error's text, or none.
rt::Async<std::optional<std::string>> follow_bootloader_update(
    BootloaderJob job, std::function<void(BootloaderStep)> to_page,
    std::shared_ptr<log::Span> span) {
    auto entered = span->enter();
    auto [sender, receiver] = rt::unbounded_channel<BootloaderStep>();
    rt::Runtime* runtime = rt::current_runtime();
    auto work = runtime->spawn(reflash(std::move(job), std::move(sender)));
    while (auto step = co_await receiver.recv()) to_page(*step);
    auto outcome = co_await work.async_join();
    std::optional<std::string> error;
    if (!outcome) {
        error = client::ReflashError::panicked(outcome.error().text()).text();
    } else if (!*outcome) {
        error = outcome->error().text();
    }
    if (error) {
        KLOG_ERROR(kTarget, "Bootloader update failed", {"error", *error});
    } else {
        KLOG_INFO(kTarget, "Bootloader updated");
    }
    co_return error;
}

// Whether the boot-mode serial port of the board with this MAC is listed now.
rt::Async<bool> boot_port_listed(rt::Runtime* runtime, std::shared_ptr<serial::Backend> ports,
                                 client::MacAddress mac) {
    auto find = [&] { return client::find_boot_port(*ports, mac); };
    auto port = co_await runtime->run_blocking(find);
    co_return port && port->has_value();
}

}  // namespace

void Updater::start_bootloader_update(client::MacAddress mac) {
    // From the banner: the connected device that carries this offer, and nothing else running.
    const ConnectedDevice* device = device_state_.device();
    if (!device || device->bootloader_offer != mac || !links_->connection) return;
    start_bootloader(mac);
}

void Updater::start_bootloader(client::MacAddress mac) {
    if (request_in_flight_ || is_busy(phase_) || !links_->bootloader_image) return;
    std::optional<client::Transport> transport;
    if (links_->connection) {
        transport = std::move(*links_->connection);
        links_->connection.reset();
    }
    const bool from_boot_mode = !transport;
    boot_mode_mac_.reset();
    device_state_ = DeviceState{DeviceState::Restarting{}};
    ++restart_generation_;  // a reopen timer of an earlier restart must not act during this one
    std::uint64_t generation = ++bootloader_generation_;
    set_phase(phase::Bootloader{BootloaderStep::restarting_into_boot()});
    changed();

    log::Fields fields;
    if (chosen_address_) fields.emplace_back("device", chosen_address_->display());
    fields.emplace_back("from_boot_mode", from_boot_mode);
    auto span = std::make_shared<log::Span>(
        log::Span::open(log::Level::Info, kTarget, "bootloader_update", std::move(fields)));
    auto entered = span->enter();

    BootloaderJob job{std::move(transport), mac, *links_->bootloader_image,
                      links_->reflash_options()};
    std::function<void(BootloaderStep)> steps_to_page =
        post_to(ui_, weak(), [generation](Updater& self, BootloaderStep step) {
            self.on_bootloader_step(generation, step);
        });
    run_job(links_->runtime, ui_, weak(),
            follow_bootloader_update(std::move(job), std::move(steps_to_page), span),
            [generation, mac](Updater& self, auto result) {
                std::optional<std::string> error;
                if (!result) {
                    error = result.error().text();
                } else {
                    error = std::move(*result);
                }
                self.on_bootloader_update_finished(generation, mac, std::move(error));
            });
}

void Updater::on_bootloader_step(std::uint64_t generation, BootloaderStep step) {
    if (generation != bootloader_generation_) return;
    set_phase(phase::Bootloader{step});
    changed();
}

void Updater::on_bootloader_update_finished(std::uint64_t generation, client::MacAddress mac,
                                            std::optional<std::string> error) {
    if (generation != bootloader_generation_) return;
    if (error) {
        boot_mode_mac_ = mac;
        device_state_ = DeviceState{DeviceState::NotConnected{}};
        set_phase(phase::Failed{fmt::format("Bootloader update failed: {}", *error)});
    } else {
        set_phase(phase::Idle{});
        open_chosen_device(true);
    }
    changed();
}

void Updater::retry_bootloader_from_boot_mode() {
    client::MacAddress mac = *boot_mode_mac_;
    boot_mode_mac_.reset();
    std::uint64_t generation = bootloader_generation_;
    run_job(links_->runtime, ui_, weak(),
            boot_port_listed(&links_->runtime, links_->hardware.serial, mac),
            [mac, generation](Updater& self, auto found) {
                self.on_boot_port_found(mac, generation, found && *found);
            });
}

void Updater::on_boot_port_found(client::MacAddress mac, std::uint64_t generation, bool found) {
    // A lookup whose answer comes after the page moved on (another update, another device, a
    // second Retry) starts nothing: two flashers on one port could leave half a bootloader.
    bool still_waiting = generation == bootloader_generation_ && !is_busy(phase_) &&
                         std::holds_alternative<phase::Failed>(phase_) &&
                         device_state_.not_connected() && !boot_mode_mac_;
    if (!still_waiting) return;
    if (found) {
        start_bootloader(mac);
    } else {
        retry_ordinary();
    }
}

}  // namespace korvane::app
