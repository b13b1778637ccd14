/*
 * Sorts firmware phases into busy or not, and turns a device's serial into text.
 */
#include "korvane/app/phases.hpp"

namespace korvane::app {

bool is_busy(const FirmwarePhase& phase) {
    // A phase not listed here, including one added later, counts as not busy.
    return std::holds_alternative<phase::Downloading>(phase) ||
           std::holds_alternative<phase::Writing>(phase) ||
           std::holds_alternative<phase::Finalizing>(phase) ||
           std::holds_alternative<phase::Bootloader>(phase);
}

std::string device_id_text(const client::UsbDevice& device) {
    if (auto uuid = client::serial_uuid(device)) return uuid->text();
    return "unknown";
}

}  // namespace korvane::app
