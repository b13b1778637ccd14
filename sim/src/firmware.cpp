#include "firmware.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace korvane::sim {

namespace {

// Status bytes the firmware answers with.
namespace status {
constexpr std::uint8_t InvalidRequest = 1;
constexpr std::uint8_t AttemptToWriteMissingUpdate = 3;
constexpr std::uint8_t InvalidBlockSize = 4;
constexpr std::uint8_t UpdateFinalisationIncorrectCrcOrHmac = 5;
constexpr std::uint8_t UpdateBlockOutOfOrder = 10;
constexpr std::uint8_t NetworkNameInvalid = 22;
constexpr std::uint8_t NetworkPasswordInvalid = 23;
constexpr std::uint8_t NetworkSsidInvalid = 24;
constexpr std::uint8_t Unsupported = 255;
}  // namespace status

constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kInner = 0x10;
constexpr std::uint8_t kOverload = 0x20;

constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

struct Named {
    std::uint16_t key;
    std::string_view name;
};
constexpr Named kNames[] = {
    {key::Echo, "Echo"},
    {key::GetVersions, "GetVersions"},
    {key::NoResponse, "NoResponse"},
    {key::RestartIntoBoot, "RestartIntoBoot"},
    {key::Restart, "Restart"},
    {key::PrepareUpdate, "PrepareUpdate"},
    {key::WriteUpdateBlock, "WriteUpdateBlock"},
    {key::FinaliseUpdate, "FinaliseUpdate"},
    {key::GetSystemInfo, "GetSystemInfo"},
    {key::GetEndpoints, "GetEndpoints"},
    {key::GetBootImages, "GetBootImages"},
    {key::GetNetworkSettings, "GetNetworkSettings"},
    {key::SetNetworkSettings, "SetNetworkSettings"},
    {key::ResetNetworkSettings, "ResetNetworkSettings"},
    {key::Identify, "Identify"},
};

bool printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// A length-prefixed text field of `capacity` bytes (plus the length byte).
void put_text(Bytes& out, std::string_view text, std::size_t capacity) {
    std::size_t n = std::min(text.size(), capacity);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), capacity - n, 0);
}

// The text of a field, or none when its length byte is over the capacity.
std::optional<std::string> get_text(std::span<const std::uint8_t> field, std::size_t capacity) {
    std::size_t n = field[0];
    if (n > capacity) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(field.data() + 1), n);
}

}  // namespace

std::string request_name(std::uint16_t k) {
    for (const auto& n : kNames) {
        if (n.key == k) return std::string(n.name);
    }
    return fmt::format("0x{:04x}", k);
}

std::optional<std::uint16_t> request_key(std::string_view name) {
    for (const auto& n : kNames) {
        if (n.name == name) return n.key;
    }
    int base = 10;
    if (name.starts_with("0x") || name.starts_with("0X")) {
        name.remove_prefix(2);
        base = 16;
    }
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v, base);
    if (ec != std::errc{} || end != name.data() + name.size() || v > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

void make_korvane(Board& b) {
    b.serial = board_uuid(b.mac);
    std::string code;
    std::uint32_t bits = static_cast<std::uint32_t>(b.mac[3]) << 16 | b.mac[4] << 8 | b.mac[5];
    for (int i = 0; i < 4; ++i) code += kCodeAlphabet[(bits >> (5 * i)) & 31];
    Network n;
    n.code = code;
    n.name = "Korvane-" + code;
    n.ap_password = "korvane-" + mac_hex(b.mac).substr(6);
    b.network = n;
    b.network_defaults = n;
    b.layouts = {
        {key::Echo, 0x1BADB002},
        {key::GetVersions, 0x5C0FFEE5},
        {key::RestartIntoBoot, 0x0B007ED0},
        {key::Restart, 0x8E5EED01},
        {key::PrepareUpdate, 0x4A7C1D2E},
        {key::WriteUpdateBlock, 0x6B3D9F10},
        {key::FinaliseUpdate, 0x2F0E8C47},
        {key::GetSystemInfo, 0x51DE5EA1},
        {key::GetEndpoints, 0x0E4D9012},
        {key::GetBootImages, 0x72386E9F},
        {key::GetNetworkSettings, 0xCFE1155B},
        {key::SetNetworkSettings, 0x168AE293},
        {key::ResetNetworkSettings, 0xCFE1155B},
        {key::Identify, 0x84BC9ABA},
    };
    // The digest a board's own second-stage bootloader reports, until something rewrites it.
    static constexpr std::string_view kFactory = "factory bootloader of a simulated board";
    b.boot_digest =
        sha256(std::span(reinterpret_cast<const std::uint8_t*>(kFactory.data()), kFactory.size()));
}

void Firmware::take(std::span<const std::uint8_t> transfer) {
    rx_.insert(rx_.end(), transfer.begin(), transfer.end());
    for (;;) {
        if (rx_.size() < 4) return;
        if ((rx_[0] & 0x0F) != kVersion) {
            host_.note(board_, "discarded",
                       fmt::format("{} bytes with header version {}", rx_.size(), rx_[0] & 0x0F));
            rx_.clear();
            return;
        }
        std::size_t total = 4 + get_u16(rx_, 2);
        if (rx_.size() < total) return;
        std::uint8_t id = rx_[1];
        Bytes payload(rx_.begin() + 4, rx_.begin() + static_cast<std::ptrdiff_t>(total));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(total));
        request(id, payload);
        if (!board_.plugged) return;
    }
}

void Firmware::send(std::uint8_t id, std::uint8_t flags, std::uint8_t st, const Bytes& body) {
    Bytes frame{static_cast<std::uint8_t>(kVersion | flags), id};
    put_u16(frame, static_cast<std::uint16_t>(body.size() + 2));
    frame.push_back(st);
    frame.push_back(0);
    frame.insert(frame.end(), body.begin(), body.end());
    host_.send_in(board_, std::move(frame));
}

void Firmware::request(std::uint8_t id, std::span<const std::uint8_t> payload) {
    if (payload.size() < 2) {
        host_.note(board_, "ignored",
                   fmt::format("request {} with a {}-byte payload", id, payload.size()));
        return;
    }
    std::uint16_t k = static_cast<std::uint16_t>(payload[0] | payload[1] << 8);
    host_.note(board_, "request", request_name(k));

    // The first rule that applies, used up once.
    std::optional<Rule> rule;
    auto& rules = board_.faults.rules;
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (it->key && *it->key != k) continue;
        rule = *it;
        if (it->times > 0 && --it->times == 0) rules.erase(it);
        break;
    }
    using Action = Rule::Action;
    if (rule && rule->action == Action::Silence) return;
    if (rule && rule->action == Action::Unplug) {
        host_.unplug(board_);
        return;
    }
    if (rule && rule->action == Action::Status) {
        send(id, 0, rule->status, {});
        return;
    }

    Outcome outcome = answer(k, payload.subspan(2));
    if (!outcome.reply) return;
    std::uint8_t flags = 0;
    if (rule && rule->action == Action::Overload) flags |= kOverload;
    if (rule && rule->action == Action::Short && outcome.body.size() > rule->length) {
        outcome.body.resize(rule->length);
    }
    if (rule && rule->action == Action::Inner) {
        for (std::size_t i = 0; i < rule->length; ++i) {
            send(id, kInner, 0, Bytes{static_cast<std::uint8_t>(i)});
        }
    }
    if (rule && (rule->action == Action::Delay || rule->action == Action::Hold)) {
        auto body = std::move(outcome.body);
        auto then = std::move(outcome.then);
        std::uint8_t st = outcome.status;
        auto reply = [this, id, flags, st, body, then] {
            send(id, flags, st, body);
            if (then) then();
        };
        if (rule->action == Action::Hold) {
            board_.held.push_back({board_.device, std::move(reply)});
        } else {
            host_.after(board_, rule->ms, std::move(reply));
        }
        return;
    }
    send(id, flags, outcome.status, outcome.body);
    if (outcome.then) outcome.then();
}

Firmware::Outcome Firmware::answer(std::uint16_t k, std::span<const std::uint8_t> arg) {
    switch (k) {
        case key::Echo:
            return {0, Bytes(arg.begin(), arg.end())};
        case key::NoResponse:
            return {0, {}, false};
        case key::GetVersions:
            return get_versions();
        case key::GetEndpoints:
            return get_endpoints();
        case key::GetBootImages:
            return get_boot_images();
        case key::GetSystemInfo:
            return get_system_info();
        case key::Identify:
            return identify(arg);
        case key::GetNetworkSettings:
            return {0, network_record()};
        case key::SetNetworkSettings:
            return set_network(arg);
        case key::ResetNetworkSettings:
            board_.network = board_.network_defaults;
            return {0, network_record()};
        case key::PrepareUpdate:
            return prepare_update(arg);
        case key::WriteUpdateBlock:
            return write_block(arg);
        case key::FinaliseUpdate:
            return finalise_update();
        case key::Restart:
        case key::RestartIntoBoot: {
            bool into_boot = k == key::RestartIntoBoot;
            Outcome o;
            o.then = [this, into_boot] { host_.restart(board_, into_boot); };
            return o;
        }
        default:
            return {status::Unsupported, {}};
    }
}

Firmware::Outcome Firmware::get_versions() {
    Bytes body;
    put_u16(body, board_.version.major);
    put_u16(body, board_.version.minor);
    put_u32(body, board_.version.patch);
    put_u16(body, board_.protocol);
    body.insert(body.end(), board_.versions_extra.begin(), board_.versions_extra.end());
    return {0, std::move(body)};
}

Firmware::Outcome Firmware::get_endpoints() {
    Bytes body;
    for (const auto& [k, hash] : board_.layouts) {
        put_u16(body, k);
        put_u32(body, hash);
    }
    return {0, std::move(body)};
}

Firmware::Outcome Firmware::get_boot_images() {
    Bytes body(board_.boot_digest.begin(), board_.boot_digest.end());
    body.insert(body.end(), board_.app_digest.begin(), board_.app_digest.end());
    return {0, std::move(body)};
}

Firmware::Outcome Firmware::get_system_info() {
    Bytes body(board_.mac.begin(), board_.mac.end());
    std::string_view chip = "ESP32-S3";
    body.insert(body.end(), chip.begin(), chip.end());
    body.resize(6 + 16, 0);
    put_u16(body, 2);         // chip revision
    put_u32(body, 8u << 20);  // flash bytes
    put_u32(body, 8u << 20);  // PSRAM bytes
    body.push_back(2);        // cores
    body.resize(58, 0);
    return {0, std::move(body)};
}

Firmware::Outcome Firmware::identify(std::span<const std::uint8_t> arg) {
    if (arg.size() != 1) return {status::InvalidRequest, {}};
    board_.identified.push_back(arg[0]);
    return {0, {}};
}

Bytes Firmware::network_record() const {
    const Network& n = board_.network;
    Bytes out(n.code.begin(), n.code.end());
    out.resize(4, '0');
    put_text(out, n.name, 29);
    out.push_back(n.name_is_default ? 1 : 0);
    put_text(out, n.ap_password, 63);
    out.push_back(n.ap_password_is_default ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(n.mode));
    put_text(out, n.ssid, 32);
    put_text(out, n.station_password, 63);
    out.push_back(static_cast<std::uint8_t>(n.state));
    out.insert(out.end(), n.ip.begin(), n.ip.end());
    return out;
}

Firmware::Outcome Firmware::set_network(std::span<const std::uint8_t> arg) {
    if (arg.size() != 193) return {status::InvalidRequest, {}};
    std::uint8_t flags = arg[0];
    if (flags & 0xC0) return {status::InvalidRequest, {}};
    Network next = board_.network;
    if (flags & 0x01) {
        auto name = get_text(arg.subspan(1, 30), 29);
        if (!name || name->empty() || !printable(*name)) return {status::NetworkNameInvalid, {}};
        next.name = *name;
        next.name_is_default = false;
    }
    if (flags & 0x10) {
        next.name = board_.network_defaults.name;
        next.name_is_default = true;
    }
    if (flags & 0x02) {
        auto pw = get_text(arg.subspan(31, 64), 63);
        if (!pw || pw->size() < 8 || !printable(*pw)) return {status::NetworkPasswordInvalid, {}};
        next.ap_password = *pw;
        next.ap_password_is_default = false;
    }
    if (flags & 0x20) {
        next.ap_password = board_.network_defaults.ap_password;
        next.ap_password_is_default = true;
    }
    if (flags & 0x04) {
        if (arg[95] > 1) return {status::InvalidRequest, {}};
        next.mode = static_cast<WifiMode>(arg[95]);
    }
    if (flags & 0x08) {
        auto ssid = get_text(arg.subspan(96, 33), 32);
        if (!ssid || ssid->empty()) return {status::NetworkSsidInvalid, {}};
        auto pw = get_text(arg.subspan(129, 64), 63);
        if (!pw || (!pw->empty() && (pw->size() < 8 || !printable(*pw)))) {
            return {status::NetworkPasswordInvalid, {}};
        }
        next.ssid = *ssid;
        next.station_password = *pw;
    }
    if (next.mode == WifiMode::Station && next.ssid.empty())
        return {status::NetworkSsidInvalid, {}};
    if (next.mode == WifiMode::AccessPoint) {
        next.state = StationState::AccessPoint;
        next.ip = {};
    } else {
        next.state = board_.join_result;
        next.ip =
            next.state == StationState::Joined ? board_.join_ip : std::array<std::uint8_t, 4>{};
    }
    board_.network = next;
    return {0, network_record()};
}

Firmware::Outcome Firmware::prepare_update(std::span<const std::uint8_t> arg) {
    if (arg.size() != 41) return {status::InvalidRequest, {}};
    Update& u = board_.update;
    u = Update{};
    u.prepared = true;
    u.crc = get_u32(arg, 0);
    u.hmac.assign(arg.begin() + 4, arg.begin() + 36);
    u.length = get_u32(arg, 36);
    u.mode = arg[40];
    if (u.mode > 2) {
        u = Update{};
        return {status::InvalidRequest, {}};
    }
    host_.note(board_, "update-prepared",
               fmt::format("length {} crc 0x{:08x} mode {}", u.length, u.crc, u.mode));
    return {0, Bytes{board_.window}};
}

Firmware::Outcome Firmware::write_block(std::span<const std::uint8_t> arg) {
    Update& u = board_.update;
    if (arg.size() < 4) return {status::InvalidRequest, {}};
    if (!u.prepared) return {status::AttemptToWriteMissingUpdate, {}};
    std::uint32_t offset = get_u32(arg, 0);
    auto block = arg.subspan(4);
    if (offset != u.received.size()) return {status::UpdateBlockOutOfOrder, {}};
    if (u.received.size() + block.size() > u.length) return {status::InvalidRequest, {}};
    bool last = u.received.size() + block.size() == u.length;
    if (block.size() % 16 != 0 && !last) return {status::InvalidBlockSize, {}};
    u.received.insert(u.received.end(), block.begin(), block.end());
    return {0, {}};
}

Firmware::Outcome Firmware::finalise_update() {
    Update& u = board_.update;
    if (!u.prepared) return {status::AttemptToWriteMissingUpdate, {}};
    std::uint32_t crc = crc32(u.received);
    if (u.received.size() != u.length || crc != u.crc) {
        host_.note(board_, "update-refused",
                   fmt::format("{} of {} bytes, crc 0x{:08x} for 0x{:08x}", u.received.size(),
                               u.length, crc, u.crc));
        u = Update{};
        return {status::UpdateFinalisationIncorrectCrcOrHmac, {}};
    }
    // The image runs from the next start: the version its app descriptor declares, or the one
    // the test gave the board for images without one.
    board_.pending = image_version(u.received);
    if (!board_.pending) board_.pending = board_.next_version.value_or(board_.version);
    board_.app_digest = sha256(u.received);
    ++board_.updates;
    host_.note(board_, "update-finalised", board_.pending->text());
    u = Update{};
    return {0, {}};
}

}  // namespace korvane::sim
