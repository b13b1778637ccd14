// Strings and byte strings in the bus's messages.

#include "korvane/hw/simbus.hpp"

namespace korvane::simbus {

std::string quote(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

Params& Params::set_raw(std::string_view name, std::string_view json) {
    if (!members_.empty()) members_ += ',';
    members_ += quote(name);
    members_ += ':';
    members_ += json;
    return *this;
}

}  // namespace korvane::simbus
