// Strings and byte strings in the bus's messages.

#include "korvane/hw/simbus.hpp"

namespace korvane::simbus {

std::string quote(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

}  // namespace korvane::simbus
