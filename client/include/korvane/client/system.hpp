#pragma once
// The System requests of a firmware update (PrepareUpdate, WriteUpdateBlock, FinaliseUpdate),
// the pipelined image write, Restart / RestartIntoBoot and Identify.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "korvane/client/errors.hpp"
#include "korvane/client/transport.hpp"
#include "korvane/releases/records.hpp"

namespace korvane::client {

// Layout hashes the device reports for the requests that are tested against its table.
inline constexpr std::uint32_t kGetBootImagesLayout = 0x72386E9F;
inline constexpr std::uint32_t kNetworkSettingsLayout = 0xCFE1155B;  // Get and Reset
inline constexpr std::uint32_t kSetNetworkSettingsLayout = 0x168AE293;
inline constexpr std::uint32_t kIdentifyLayout = 0x84BC9ABA;

// Image bytes per WriteUpdateBlock: 2 + 4 + 3840 payload bytes stay within one frame.
inline constexpr std::size_t kUpdateBlockSize = 3840;

// How long a firmware write waits before it gives up with Timeout. A device that stays on the bus
// and stops answering would otherwise keep an update busy forever. Generous: PrepareUpdate and
// FinaliseUpdate may erase or verify flash. The block limit bounds each wait of the block
// pipeline: for a block's reply, and for room in the outgoing queue (a device that stops taking
// data fills it).
inline constexpr rt::Duration kPrepareUpdateTimeout = std::chrono::seconds(120);
inline constexpr rt::Duration kUpdateBlockTimeout = std::chrono::seconds(30);
inline constexpr rt::Duration kFinaliseUpdateTimeout = std::chrono::seconds(120);

// How long restart waits for the device's answer before it takes the device to be restarting.
inline constexpr rt::Duration kRestartReplyWait = std::chrono::seconds(3);
// How long restart waits for the frames queued before it to reach the wire. A restarting device
// leaves the bus and ends its transfers; one that stays on the bus without taking data must not
// hold the restart (and the page waiting for it) for ever.
inline constexpr rt::Duration kRestartFlushWait = std::chrono::seconds(5);

// The HMAC record of a firmware image, as its manifest gives it.
using releases::ImageHmac;

// The mode byte of PrepareUpdate.
enum class UpdateMode : std::uint8_t { Hmac = 0, EncryptedHmac = 1, NoHmac = 2 };

// The limits of the waits of one firmware write (the constants above unless a caller needs
// others).
struct UpdateTimeouts {
    rt::Duration prepare = kPrepareUpdateTimeout;
    rt::Duration block = kUpdateBlockTimeout;
};

// PrepareUpdate: sends the image's CRC-32, the HMAC bytes, the image length and the mode; gives
// the number of blocks the device accepts in flight (1 to 255).
rt::Async<std::expected<std::uint8_t, RequestError>> prepare_update(
    Transport& transport, std::span<const std::uint8_t> image, std::array<std::uint8_t, 32> hmac,
    UpdateMode mode, rt::Duration limit = kPrepareUpdateTimeout);

// Prepares an update and writes the image in blocks of kUpdateBlockSize with as many in flight
// as the device allows, calling `progress` with the acknowledged fraction after each block. The
// first failure ends it; blocks still awaited are abandoned.
rt::Async<std::expected<void, RequestError>> write_firmware(
    Transport& transport, std::span<const std::uint8_t> image, std::optional<ImageHmac> hmac,
    std::function<void(float)> progress, UpdateTimeouts timeouts = UpdateTimeouts());

// FinaliseUpdate.
rt::Async<std::expected<void, RequestError>> finalise_update(
    Transport& transport, rt::Duration limit = kFinaliseUpdateTimeout);

// Restart (or, with `into_boot`, RestartIntoBoot into the ROM serial bootloader). Takes the link
// over. Silence within kRestartReplyWait or a lost link count as restarting: the link is flushed
// (waiting at most `flush_limit`) and shut down and the result is success. A refusal ends the
// link as well.
rt::Async<std::expected<void, RequestError>> restart(Transport transport, bool into_boot,
                                                     rt::Duration flush_limit = kRestartFlushWait);

// Identify: the device flashes its lights; the argument is passed through.
rt::Async<std::expected<void, RequestError>> identify(Transport& transport, std::uint8_t argument);

}  // namespace korvane::client
