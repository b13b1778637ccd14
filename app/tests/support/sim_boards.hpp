#pragma once
// What the app tests ask of the simulated Korvanes from outside the program: a board to add, the
// identity it is found by, and whether another program could claim it now.

#include <chrono>
#include <string>
#include <thread>

#include "korvane/client/identity.hpp"
#include "korvane/client/usb.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/hw/simbus.hpp"
#include "korvane/hw/usb.hpp"
#include "korvane/sim/harness.hpp"

namespace korvane::testing {

// A Korvane running `version` and speaking protocol 1, as the published test releases expect.
inline sim::BoardConfig sim_board(std::string name, std::string version) {
    sim::BoardConfig b;
    b.name = std::move(name);
    b.version = std::move(version);
    b.protocol = 1;
    return b;
}

inline std::string board_serial(sim::Simulator& sim, std::string_view board) {
    return std::string(*sim.state(board).find("serial")->as_string());
}

// The identity the board is found by: its serial number read as a UUID.
inline client::DeviceAddress board_identity(sim::Simulator& sim, std::string_view board) {
    return client::DeviceAddress::uuid(*client::Uuid::parse(board_serial(sim, board)));
}

// Whether another program, on a connection of its own to the bus, could claim the board's
// interface now. Tried for a while, as a device that was let go is free a moment later.
inline bool claimable(sim::Simulator& sim, rt::Runtime& runtime, std::string_view board) {
    using namespace std::chrono_literals;
    auto other = usb::make_sim_backend(simbus::Client::create(sim.socket_path()));
    std::string serial = board_serial(sim, board);
    auto attempt = [](std::shared_ptr<usb::Backend> backend,
                      std::string wanted) -> rt::Async<bool> {
        auto listed = co_await client::list_devices(backend);
        if (!listed) co_return false;
        for (const auto& device : *listed) {
            if (device.info.serial_number != wanted) continue;
            auto transport = co_await client::open_usb_transport(device);
            if (!transport) co_return false;
            co_await client::shutdown_transport(*transport);
            co_return true;
        }
        co_return false;
    };
    for (int i = 0; i < 100; ++i) {
        auto r = runtime.block_on(attempt(other, serial));
        if (r && *r) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace korvane::testing
