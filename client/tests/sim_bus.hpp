#pragma once
// The simulated bus for the device link's tests: the project's simulator as a child process, a
// client of its bus, the USB and serial backends on it, and a runtime to run the link on.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "korvane/hw/serial.hpp"
#include "korvane/hw/simbus.hpp"
#include "korvane/hw/usb.hpp"
#include "korvane/sim/harness.hpp"

namespace sim_bus {

inline constexpr auto kGuard = std::chrono::seconds(10);

struct SimBus {
    korvane::sim::Simulator sim;
    std::shared_ptr<korvane::simbus::Client> client =
        korvane::simbus::Client::create(sim.socket_path());
    std::shared_ptr<korvane::usb::Backend> backend = korvane::usb::make_sim_backend(client);
    std::shared_ptr<korvane::serial::Backend> serial = korvane::serial::make_sim_backend(client);
    korvane::rt::Runtime rt{korvane::rt::RuntimeOptions{.workers = 2}};

    // Runs the operation as a task and waits for it (a hang guard, not a timing).
    template <typename T>
    T run(korvane::rt::Async<T> op) {
        auto task = rt.spawn(std::move(op));
        auto r = task.join_for(kGuard);
        if (!r) {
            task.abort();
            task.join();
            throw std::runtime_error("the operation did not end within the hang guard");
        }
        if (!r->has_value()) throw std::runtime_error("the task ended: " + r->error().message);
        if constexpr (!std::is_void_v<T>) return std::move(**r);
    }
};

}  // namespace sim_bus
