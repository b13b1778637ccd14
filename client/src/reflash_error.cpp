/*
 * Describes the steps and failures of writing a bootloader: text() is the sentence for people,
 * source() the cause one level down, and debug() a structured form with the fields. FlashError
 * covers the serial write and is built by factories that fill just the fields their kind uses.
 * ReflashError covers the whole procedure, and its kind decides whether its payload is read as a
 * request, serial or flash error, a message or a number of seconds.
 */
#include "korvane/client/reflash_error.hpp"

#include <fmt/format.h>

namespace korvane::client {

std::string BootloaderStep::debug() const {
    switch (kind) {
        case Kind::RestartingIntoBoot:
            return "RestartingIntoBoot";
        case Kind::Writing:
            // Doubled braces print as single ones, so 512 of 4096 gives Writing { written: 512,
            // total: 4096 }.
            return fmt::format("Writing {{ written: {}, total: {} }}", written, total);
        case Kind::Restarting:
            return "Restarting";
        case Kind::Checking:
            return "Checking";
    }
    // Reached only when kind holds a value outside the enumerators.
    return "?";
}

FlashError FlashError::list_ports(serial::SerialError source) {
    FlashError e(Kind::ListPorts);
    // The port stays empty, and neither text() nor debug() shows it for this kind.
    e.serial_source_ = std::move(source);
    return e;
}
// The one factory that sets no source, so source() answers none for its errors.
FlashError FlashError::port_gone(std::string port) {
    FlashError e(Kind::PortGone);
    e.port_ = std::move(port);
    return e;
}
FlashError FlashError::open(std::string port, serial::SerialError source) {
    FlashError e(Kind::Open);
    e.port_ = std::move(port);
    // Listing and opening fail with the serial layer's error, while connecting, writing and
    // resetting carry the flasher's, hence the two source fields.
    e.serial_source_ = std::move(source);
    return e;
}
FlashError FlashError::connect(std::string port, serial::FlasherError source) {
    FlashError e(Kind::Connect);
    e.port_ = std::move(port);
    e.flasher_source_ = std::move(source);
    return e;
}
FlashError FlashError::write(std::uint32_t offset, serial::FlasherError source) {
    FlashError e(Kind::Write);
    e.offset_ = offset;
    e.flasher_source_ = std::move(source);
    return e;
}
FlashError FlashError::reset(serial::FlasherError source) {
    FlashError e(Kind::Reset);
    e.flasher_source_ = std::move(source);
    return e;
}

std::string FlashError::text() const {
    switch (kind_) {
        case Kind::ListPorts:
            return "Couldn't list the serial ports";
        case Kind::PortGone:
            return fmt::format("Its serial port {} is gone", port_);
        case Kind::Open:
            return fmt::format("Couldn't open {}", port_);
        case Kind::Connect:
            return fmt::format("Couldn't connect to its bootloader on {}", port_);
        case Kind::Write:
            // Hexadecimal with its prefix, so offset 4096 reads 0x1000; debug() prints the same
            // offset in decimal.
            return fmt::format("Writing at {:#x} failed", offset_);
        case Kind::Reset:
            return "Couldn't reset it into the firmware";
    }
    return {};
}

std::optional<std::string> FlashError::source() const {
    // The factories set at most one of the two, so the order of these tests does not matter.
    if (serial_source_) return serial_source_->text();
    if (flasher_source_) return flasher_source_->text();
    return std::nullopt;
}

std::string FlashError::debug() const {
    // The {:?} form quotes and escapes the text, so a cause with quotes or line breaks stays on
    // one line. An absent source becomes a pair of empty quotes, but PortGone, the kind without
    // one, leaves the cause out.
    std::string cause = fmt::format("{:?}", source().value_or(std::string()));
    switch (kind_) {
        case Kind::ListPorts:
            return fmt::format("ListPorts({})", cause);
        case Kind::PortGone:
            return fmt::format("PortGone {{ port: {:?} }}", port_);
        case Kind::Open:
            return fmt::format("Open {{ port: {:?}, source: {} }}", port_, cause);
        case Kind::Connect:
            return fmt::format("Connect {{ port: {:?}, source: {} }}", port_, cause);
        case Kind::Write:
            return fmt::format("Write {{ offset: {}, source: {} }}", offset_, cause);
        case Kind::Reset:
            return fmt::format("Reset({})", cause);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------

std::string ReflashError::text() const {
    switch (kind_) {
        case Kind::SystemInfo:
            return "Couldn't read the board's MAC address";
        case Kind::Restart:
            return "Couldn't restart it into boot mode";
        case Kind::ListPorts:
            return "Couldn't list the serial ports";
        case Kind::NoBootPort:
            // The number is the limit that ran out, boot_port in the options, so a limit of 15
            // reads "within 15 seconds".
            return fmt::format(
                "It didn't show up in boot mode within {} seconds. Unplug it, plug it back in "
                "and try again",
                seconds());
        case Kind::Write:
            return "Writing the bootloader failed";
        case Kind::Panicked:
            return "Writing the bootloader stopped unexpectedly";
        case Kind::NotBack:
            // The limit here is device_return, which wait_for_device counts from its own start,
            // after the write has finished.
            return fmt::format("It didn't come back running the firmware within {} seconds",
                               seconds());
        case Kind::Check:
            return "Couldn't read which bootloader it booted through";
        case Kind::NotTaken:
            return "It still boots through a different bootloader after writing it";
    }
    return {};
}

// Goes one level down only: for Write it gives the FlashError's sentence, and the serial or
// flasher message behind that comes from flash_error().source().
std::optional<std::string> ReflashError::source() const {
    switch (kind_) {
        // The accessor has to match the payload the kind was built with. A new kind needs its case
        // here as well as in text() and debug(), or it falls through to the empty results.
        case Kind::SystemInfo:
        case Kind::Restart:
        case Kind::Check:
            return request_error().text();
        case Kind::ListPorts:
            return serial_error().text();
        case Kind::Write:
            return flash_error().text();
        case Kind::Panicked:
            // std::get throws std::bad_variant_access when payload_ holds another type, so
            // Panicked has to be built with a string; run_job passes the text from job_failure.
            return std::get<std::string>(payload_);
        // These carry no underlying error: the first two hold just their limit in seconds.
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
            // The serial error appears as its quoted text, while request and flash errors print
            // their own debug form.
            return fmt::format("ListPorts({:?})", serial_error().text());
        case Kind::NoBootPort:
            return fmt::format("NoBootPort({})", seconds());
        case Kind::Write:
            // Nests the whole FlashError, so the deeper cause that source() leaves out does appear
            // here, as in Write(Reset("...")).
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
