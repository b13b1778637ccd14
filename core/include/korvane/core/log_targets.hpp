#pragma once
// Every log target the program uses, in one place. A target is the module path of what logs;
// each library logs under its own. Telemetry's filter (app/telemetry) names the targets it lets
// through: kGui and everything under it from INFO, kClient and everything under it from WARN;
// every other target never leaves the process.

#include <string_view>

namespace korvane::log::targets {

// The application: its plain logic in app/ and the Qt shell in gui/.
inline constexpr std::string_view kGui = "korvane_gui";
inline constexpr std::string_view kGuiUpdater = "korvane_gui::updater";
inline constexpr std::string_view kGuiUpdaterNetwork = "korvane_gui::updater::network";
inline constexpr std::string_view kGuiAllDevices = "korvane_gui::all_devices";
inline constexpr std::string_view kGuiAppUpdate = "korvane_gui::app_update";
inline constexpr std::string_view kGuiDriver = "korvane_gui::driver";
inline constexpr std::string_view kGuiDriverLogging = "korvane_gui::driver_logging";
inline constexpr std::string_view kGuiTelemetry = "korvane_gui::telemetry";
// The open sequence's report that a device's bootloader could not be read. The open sequence
// lives in the device link, but this event is the application's: it carries the application's
// target to telemetry (from INFO), as every other page-level event does.
inline constexpr std::string_view kGuiDevice = "korvane_gui::device";

// The device link (client/).
inline constexpr std::string_view kClient = "korvane_client";
inline constexpr std::string_view kClientTransport = "korvane_client::transport";
inline constexpr std::string_view kClientTransportUsb = "korvane_client::transport::usb";
inline constexpr std::string_view kClientProtocol = "korvane_client::protocol";
inline constexpr std::string_view kClientProtocolSystem = "korvane_client::protocol::system";
inline constexpr std::string_view kClientReflash = "korvane_client::reflash";

// The libraries below the device link, and the telemetry exporter: never sent.
inline constexpr std::string_view kHwUsb = "korvane_hw::usb";
inline constexpr std::string_view kHwSimbus = "korvane_hw::simbus";
inline constexpr std::string_view kTelemetryExporter = "korvane_telemetry::exporter";

}  // namespace korvane::log::targets
