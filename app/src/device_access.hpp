#pragma once
// How the pages' tasks reach the devices, and the two rules every task that touches a device
// keeps: an open ends within its time limit or when it is stopped, and in either case it has let
// the device go before it ends; and a link nobody wants any more is shut down within
// kLetGoTimeout. A device a page let go is free for the next open (of this program or of
// another) once that shut-down has ended, which is what `await_let_goes` waits for.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "korvane/app/ui.hpp"
#include "korvane/client/device.hpp"
#include "korvane/client/identity.hpp"
#include "korvane/client/usb_device.hpp"
#include "korvane/core/runtime.hpp"

namespace korvane::app {

// The runtime an open runs on, the one USB layer, the bootloader digest that opening compares,
// and the clock of the waits.
struct DeviceAccess {
    rt::Runtime* runtime = nullptr;
    std::shared_ptr<usb::Backend> usb;
    client::BootloaderDigest bootloader;
    std::shared_ptr<Clock> clock;
};

// How long letting a device go may take: a link whose shut-down has not ended by then is logged
// and left to end by itself, so that nothing waits for it for ever.
inline constexpr Duration kLetGoTimeout = std::chrono::seconds(3);

using OpenResult = std::expected<client::OpenOutcome, std::string>;

// Ends once `limit` has passed on the clock (index 0) or `stop` is cancelled (index 1).
rt::Async<std::variant<std::monostate, std::monostate>> time_limit(std::shared_ptr<Clock> clock,
                                                                   Duration limit,
                                                                   rt::CancellationToken stop);

// Opens the device `address` names (only that one when `exact`; see client::open_device). Past
// `limit` on the access's clock, or once `stop` is cancelled, the open is stopped and awaited, so
// that whatever it opened is shut down before this ends: "The device did not answer" past the
// limit, client::kOpenStopped when stopped. An open that fails also lets the device go first.
rt::Async<OpenResult> open_within(DeviceAccess access, std::optional<client::DeviceAddress> address,
                                  bool exact, Duration limit, rt::CancellationToken stop);

// Shuts the link down, waiting at most kLetGoTimeout.
rt::Async<void> shut_down_link(client::Transport link, std::shared_ptr<Clock> clock);

// Waits until every let-go in `let_goes` has ended (each is a token cancelled at its end), at
// most kLetGoTimeout in all.
rt::Async<void> await_let_goes(std::vector<rt::CancellationToken> let_goes,
                               std::shared_ptr<Clock> clock);

// Logs what opening found out of the device that the application reports (the bootloader it
// could not read).
void log_opened(const client::OpenedDevice& device);

}  // namespace korvane::app
