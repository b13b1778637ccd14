#include <fmt/format.h>

#include "korvane/client/reflash.hpp"

namespace korvane::client {

std::string ReflashError::text() const {
    switch (kind_) {
        case Kind::SystemInfo:
            return "Couldn't read the board's MAC address";
        case Kind::Restart:
            return "Couldn't restart it into boot mode";
        case Kind::ListPorts:
            return "Couldn't list the serial ports";
        case Kind::NoBootPort:
            return fmt::format(
                "It didn't show up in boot mode within {} seconds. Unplug it, plug it back in "
                "and try again",
                seconds());
        case Kind::Write:
            return "Writing the bootloader failed";
        case Kind::Panicked:
            return "Writing the bootloader stopped unexpectedly";
        case Kind::NotBack:
            return fmt::format("It didn't come back running the firmware within {} seconds",
                               seconds());
        case Kind::Check:
            return "Couldn't read which bootloader it booted through";
        case Kind::NotTaken:
            return "It still boots through a different bootloader after writing it";
    }
    return {};
}

std::optional<std::string> ReflashError::source() const {
    switch (kind_) {
        case Kind::SystemInfo:
        case Kind::Restart:
        case Kind::Check:
            return request_error().text();
        case Kind::ListPorts:
            return serial_error().text();
        case Kind::Write:
            return flash_error().text();
        case Kind::Panicked:
            return std::get<std::string>(payload_);
        case Kind::NoBootPort:
        case Kind::NotBack:
        case Kind::NotTaken:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string ReflashError::debug() const {
    switch (kind_) {
        case Kind::SystemInfo:
            return fmt::format("SystemInfo({})", request_error().debug());
        case Kind::Restart:
            return fmt::format("Restart({})", request_error().debug());
        case Kind::ListPorts:
            return fmt::format("ListPorts({:?})", serial_error().text());
        case Kind::NoBootPort:
            return fmt::format("NoBootPort({})", seconds());
        case Kind::Write:
            return fmt::format("Write({})", flash_error().debug());
        case Kind::Panicked:
            return fmt::format("Panicked({:?})", std::get<std::string>(payload_));
        case Kind::NotBack:
            return fmt::format("NotBack({})", seconds());
        case Kind::Check:
            return fmt::format("Check({})", request_error().debug());
        case Kind::NotTaken:
            return "NotTaken";
    }
    return {};
}

}  // namespace korvane::client
