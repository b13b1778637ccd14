#pragma once
// How the app tests name a simulated Korvane the way the program finds it again: its serial
// number, and the identity that serial number reads as.

#include <string>
#include <string_view>

#include "korvane/client/identity.hpp"
#include "korvane/sim/harness.hpp"

namespace korvane::testing {

inline std::string board_serial(sim::Simulator& sim, std::string_view board) {
    return std::string(*sim.state(board).find("serial")->as_string());
}

// The identity the board is found by: its serial number read as a UUID.
inline client::DeviceAddress board_identity(sim::Simulator& sim, std::string_view board) {
    return client::DeviceAddress::uuid(*client::Uuid::parse(board_serial(sim, board)));
}

}  // namespace korvane::testing
