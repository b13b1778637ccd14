#pragma once
// The program's configuration, read once by `main` and handed down: the build settings, then the
// environment variables that development and tests use to point the program elsewhere. Nothing
// below the application reads the environment.

#include <functional>
#include <optional>
#include <string>

namespace korvane::app {

struct Config {
    std::string app_version;
    std::string releases_base_url;   // https, no final slash
    std::string faro_collector_url;  // carries the collector's application key: never logged
    std::string expected_signer;     // the signer the driver installer must carry
    std::string support_email;
    std::string copyright;

    // KORVANE_CA_FILE: a PEM bundle trusted for HTTPS besides the system store.
    std::optional<std::string> ca_file;
    // KORVANE_SIM_BUS: the simulated hardware bus's socket, in place of libusb and the OS's ports.
    std::optional<std::string> sim_bus;
    // KORVANE_CODESIGN_CA_FILE: the roots trusted for installer signatures (none: the system's).
    std::optional<std::string> codesign_ca_file;
    // KORVANE_MSIEXEC: the absolute path of the Windows Installer program (Linux stand-in).
    std::string msiexec = "/usr/bin/msiexec";
    // WINEPREFIX: the wine prefix whose registry holds the installed driver; without it, ~/.wine
    // when HOME names an absolute path (none: no registry, so no driver is installed).
    std::optional<std::string> wineprefix;
    // OTEL_RESOURCE_ATTRIBUTES: the standard "key=value,..." pairs added to telemetry's resource.
    std::optional<std::string> otel_resource_attributes;

    // The build settings alone.
    static Config build_settings();

    // Reads one environment variable; null when it is not set.
    using Lookup = std::function<const char*(const char* name)>;
    // The build settings with the environment's overrides. A variable set to the empty text counts
    // as not set.
    static Config from_environment(const Lookup& lookup);
    static Config from_environment();  // the process's environment
};

}  // namespace korvane::app
