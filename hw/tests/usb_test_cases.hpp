/*
 * Pairs raw USB descriptor bytes with the interface records expected from them. Small builders
 * return one descriptor each as a byte vector; `config` joins them behind a configuration header
 * and fills in the length and interface count. `cases` sets that result beside an expectation
 * written out separately with `interface_of`, so a change to one side has to be made by hand on
 * the other.
 */
#pragma once
// Configuration descriptors the USB tests share: built byte by byte, walked by the common code
// and rebuilt from libusb's parsed form.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "korvane/hw/usb.hpp"

namespace usb_cases {

using Bytes = std::vector<std::uint8_t>;

// The bytes put the endpoint count ahead of the class, while the parameters put it last: iface(0,
// 1, 0xFF, 0, 0, 2) gives 9, 4, 0, 1, 2, 0xFF, 0, 0, 0. The count is not checked against the `ep`
// parts that follow.
inline Bytes iface(std::uint8_t number, std::uint8_t alt, std::uint8_t cls, std::uint8_t sub,
                   std::uint8_t proto, std::uint8_t endpoints) {
    return {9, 4, number, alt, endpoints, cls, sub, proto, 0};
}
// The packet size goes low byte first: 512 becomes 0, 2. Bit 7 of the address marks an IN
// endpoint, so 0x81 is the IN side of number 1.
inline Bytes ep(std::uint8_t address, std::uint8_t attributes, std::uint16_t max_packet) {
    return {7,
            5,
            address,
            attributes,
            static_cast<std::uint8_t>(max_packet),
            static_cast<std::uint8_t>(max_packet >> 8),
            0};
}
inline constexpr std::uint8_t kBulk = 2;
inline constexpr std::uint8_t kInterrupt = 3;

// A whole configuration descriptor set: the configuration descriptor and everything in it.
inline Bytes config(std::uint8_t value, std::initializer_list<Bytes> parts) {
    Bytes out{9, 2, 0, 0, 0, value, 0, 0x80, 50};
    std::uint8_t interfaces = 0;
    for (const Bytes& p : parts) {
        // Alternate settings share one interface, so only setting 0 counts: settings 0 and 1 of
        // interface 0 give 1. The size test comes first because shorter class descriptors may be
        // among the parts.
        if (p.size() >= 9 && p[1] == 4 && p[3] == 0) ++interfaces;
        out.insert(out.end(), p.begin(), p.end());
    }
    // The total includes the nine header bytes, so it can be filled in only now: one interface
    // with two endpoints gives 9 + 9 + 7 + 7 = 32.
    out[2] = static_cast<std::uint8_t>(out.size());
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    out[4] = interfaces;
    return out;
}

// Entry i of `interfaces` belongs to entry i of `configurations`, with one record per alternate
// setting in descriptor order.
struct Case {
    std::string name;
    std::vector<Bytes> configurations;
    std::vector<std::vector<korvane::usb::InterfaceDescriptor>> interfaces;  // per configuration
};

inline korvane::usb::InterfaceDescriptor interface_of(
    std::uint8_t number, std::uint8_t alt, std::uint8_t cls, std::uint8_t sub, std::uint8_t proto,
    std::vector<korvane::usb::EndpointDescriptor> endpoints) {
    return {number, alt, cls, sub, proto, std::move(endpoints)};
}

inline std::vector<Case> cases() {
    using korvane::usb::EndpointDescriptor;
    return {
        {"vendor interface with a bulk pair",
         {config(1, {iface(0, 0, 0xFF, 0, 0, 2), ep(0x01, kBulk, 64), ep(0x81, kBulk, 64)})},
         {{interface_of(0, 0, 0xFF, 0, 0, {{0x01, kBulk, 64}, {0x81, kBulk, 64}})}}},
        {"alternate setting of a later configuration, class descriptors in between",
         {config(1, {iface(0, 0, 0x02, 0x02, 0x01, 1), Bytes{5, 0x24, 0x00, 0x10, 0x01},
                     ep(0x83, kInterrupt, 16)}),
          config(2, {iface(0, 0, 0x0A, 0, 0, 0), iface(0, 1, 0xFF, 0, 0, 2), ep(0x02, kBulk, 512),
                     ep(0x82, kBulk, 512)})},
         {{interface_of(0, 0, 0x02, 0x02, 0x01, {{0x83, kInterrupt, 16}})},
          {interface_of(0, 0, 0x0A, 0, 0, {}),
           interface_of(0, 1, 0xFF, 0, 0, {{0x02, kBulk, 512}, {0x82, kBulk, 512}})}}},
        {"IN endpoint listed first",
         {config(1, {iface(0, 0, 0xFF, 0, 0, 2), ep(0x81, kBulk, 64), ep(0x01, kBulk, 64)})},
         {{interface_of(0, 0, 0xFF, 0, 0, {{0x81, kBulk, 64}, {0x01, kBulk, 64}})}}},
        {"a single endpoint",
         {config(1, {iface(0, 0, 0xFF, 0, 0, 1), ep(0x01, kBulk, 64)})},
         {{interface_of(0, 0, 0xFF, 0, 0, {{0x01, kBulk, 64}})}}},
        {"two interfaces, the second one vendor-specific",
         {config(1, {iface(0, 0, 0x03, 0, 0, 1), ep(0x84, kInterrupt, 8),
                     iface(1, 0, 0xFF, 0, 0, 2), ep(0x05, kBulk, 64), ep(0x85, kBulk, 64)})},
         {{interface_of(0, 0, 0x03, 0, 0, {{0x84, kInterrupt, 8}}),
           interface_of(1, 0, 0xFF, 0, 0, {{0x05, kBulk, 64}, {0x85, kBulk, 64}})}}},
    };
}

}  // namespace usb_cases
