#include "korvane/sim/harness.hpp"

#include <fmt/format.h>

#include <thread>

#include "harness_process.hpp"
#include "korvane/core/bytes.hpp"
#include "korvane/hw/simbus.hpp"

namespace korvane::sim {

namespace {

std::string board_command(std::string_view cmd, std::string_view board) {
    simbus::JsonWriter w;
    w.begin_object().member("cmd", cmd).member("name", board).end_object();
    return w.take();
}

template <typename T>
void maybe(simbus::JsonWriter& w, std::string_view name, const std::optional<T>& v) {
    if (v) w.member(name, *v);
}

template <typename T>
void maybe_bytes(simbus::JsonWriter& w, std::string_view name, const std::optional<T>& v) {
    if (v) w.member(name, bytes::hex(std::span<const std::uint8_t>(v->data(), v->size())));
}

}  // namespace

Simulator::Simulator() {
    process_.reset(detail::start_simulator(KORVANE_SIM_EXECUTABLE, socket_));
    auto ready = json::parse(line());
    const json::Value* event = ready ? ready->find("event") : nullptr;
    if (!event || event->as_string() != "ready") {
        throw SimulatorError("the simulator did not say it was ready");
    }
}

Simulator::~Simulator() = default;

void Simulator::pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string Simulator::line() {
    auto deadline = std::chrono::steady_clock::now() + detail::kGuard;
    for (;;) {
        if (auto l = lines_.next()) return std::string(*l);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw SimulatorError("the simulator did not answer in time");
        char chunk[65536];
        std::size_t got = detail::read_some(*process_, chunk, sizeof chunk, left);
        lines_.append(std::string_view(chunk, got));
    }
}

json::Value Simulator::command(std::string_view json) {
    std::string text(json);
    if (text.empty() || text.back() != '}') throw SimulatorError("a command is a JSON object");
    std::uint64_t id = ++next_id_;
    text.pop_back();
    text += fmt::format("{}\"id\":{}}}\n", text.size() > 1 ? "," : "", id);
    detail::write_all(*process_, text);
    for (;;) {
        auto reply = json::parse(line());
        if (!reply) throw SimulatorError("the simulator answered with something that is not JSON");
        const json::Value* rid = reply->find("id");
        if (!rid || rid->as_u64() != id) continue;
        return std::move(*reply);
    }
}

json::Value Simulator::expect_ok(std::string_view json) {
    json::Value reply = command(json);
    const json::Value* ok = reply.find("ok");
    if (ok && ok->as_bool() == true) return reply;
    const json::Value* error = reply.find("error");
    auto text = error ? error->as_string() : std::nullopt;
    throw SimulatorError(fmt::format("the simulator refused {}: {}", json,
                                     text ? std::string(*text) : "no reason given"));
}

std::string Simulator::add(const BoardConfig& b) {
    simbus::JsonWriter w;
    w.begin_object().member("cmd", "add");
    if (!b.name.empty()) w.member("name", b.name);
    if (b.inert) w.member("kind", "inert");
    maybe(w, "mac", b.mac);
    if (b.no_serial) {
        w.key("serial").null();
    } else {
        maybe(w, "serial", b.serial);
    }
    maybe(w, "vendor", b.vendor);
    maybe(w, "product", b.product);
    maybe(w, "bcd_device", b.bcd_device);
    maybe(w, "bus", b.bus);
    if (b.ports) {
        w.key("ports").begin_array();
        for (auto p : *b.ports) w.value(p);
        w.end_array();
    }
    maybe(w, "max_packet", b.max_packet);
    maybe_bytes(w, "config", b.config);
    maybe(w, "version", b.version);
    maybe(w, "next_version", b.next_version);
    maybe(w, "protocol", b.protocol);
    maybe_bytes(w, "boot_digest", b.boot_digest);
    maybe(w, "window", b.window);
    maybe(w, "reboot_ms", b.reboot_ms);
    maybe(w, "out_rate", b.out_rate);
    if (!b.plugged) w.member("plugged", false);
    w.end_object();
    json::Value reply = expect_ok(w.text());
    const json::Value* name = reply.find("name");
    if (!name || !name->as_string()) throw SimulatorError("the simulator named no board");
    return std::string(*name->as_string());
}

void Simulator::remove(std::string_view board) {
    expect_ok(board_command("remove", board));
}
void Simulator::plug(std::string_view board) {
    expect_ok(board_command("plug", board));
}
void Simulator::unplug(std::string_view board) {
    expect_ok(board_command("unplug", board));
}
void Simulator::clear_faults(std::string_view board) {
    expect_ok(board_command("clear_faults", board));
}

void Simulator::fault(std::string_view board, const Fault& f) {
    simbus::JsonWriter w;
    w.begin_object().member("cmd", "fault").member("name", board).member("fault", f.kind);
    maybe(w, "request", f.request);
    maybe(w, "status", f.status);
    maybe(w, "length", f.length);
    maybe(w, "ms", f.ms);
    maybe(w, "count", f.count);
    maybe(w, "bytes", f.bytes);
    maybe(w, "times", f.times);
    w.end_object();
    expect_ok(w.text());
}

void Simulator::stale(std::string_view board,
                      const std::vector<std::vector<std::uint8_t>>& messages) {
    simbus::JsonWriter w;
    w.begin_object().member("cmd", "stale").member("name", board).key("frames").begin_array();
    for (const auto& m : messages) w.value(bytes::hex(m));
    w.end_array().end_object();
    expect_ok(w.text());
}

void Simulator::layout(std::string_view board, std::string_view request,
                       std::optional<std::uint32_t> hash) {
    simbus::JsonWriter w;
    w.begin_object().member("cmd", "layout").member("name", board).member("request", request);
    if (hash) {
        w.member("hash", *hash);
    } else {
        w.key("hash").null();
    }
    w.end_object();
    expect_ok(w.text());
}

void Simulator::set(std::string_view board, std::string_view members) {
    std::string cmd = board_command("set", board);
    cmd.pop_back();
    expect_ok(fmt::format("{},{}}}", cmd, members));
}

json::Value Simulator::state(std::string_view board) {
    return expect_ok(board_command("state", board));
}

std::optional<std::uint64_t> Simulator::device_id(std::string_view board) {
    json::Value s = state(board);
    const json::Value* plugged = s.find("plugged");
    if (!plugged || plugged->as_bool() != true) return std::nullopt;
    return s.find("device")->as_u64();
}

namespace {
template <typename T>
std::vector<T> list_of(const json::Value& state, std::string_view name) {
    const json::Value* v = state.find(name);
    if (!v) throw SimulatorError(fmt::format("the board's state has no {}", name));
    auto r = json::read<std::vector<T>>(*v);
    if (!r) throw SimulatorError(fmt::format("the board's {}: {}", name, r.error().text()));
    return std::move(*r);
}
}  // namespace

std::vector<std::string> Simulator::requests(std::string_view board) {
    return list_of<std::string>(state(board), "requests");
}

std::vector<std::size_t> Simulator::out_transfers(std::string_view board) {
    return list_of<std::size_t>(state(board), "out_transfers");
}

std::vector<std::size_t> Simulator::in_lengths(std::string_view board) {
    return list_of<std::size_t>(state(board), "in_lengths");
}

std::string Simulator::version(std::string_view board) {
    json::Value s = state(board);
    return std::string(s.find("version")->as_string().value_or(""));
}

}  // namespace korvane::sim
