// The control protocol: how tests set boards up, plug them, inject faults and read back what the
// simulator saw. One JSON object a line on stdin, one reply a line on stdout:
//     {"cmd":"add","name":"a","version":"1.4.2"}  ->  {"ok":true,"name":"a","device":1}

#include <fmt/format.h>

#include <utility>

#include "korvane/core/bytes.hpp"
#include "simulator.hpp"

namespace korvane::sim {

using simbus::JsonWriter;

namespace {

// Reads the members a command may carry; the first fault wins.
class Fields {
  public:
    explicit Fields(const json::Value& command) : command_(command) {}

    const json::Value* find(std::string_view name) const { return command_.find(name); }
    bool has(std::string_view name) const { return find(name) != nullptr; }

    template <typename T>
    bool integer(std::string_view name, T& out) {
        const json::Value* v = find(name);
        if (!v) return false;
        auto r = json::read<T>(*v);
        if (!r) return fault(name, r.error().message);
        out = *r;
        return true;
    }

    bool text(std::string_view name, std::string& out) {
        const json::Value* v = find(name);
        if (!v) return false;
        auto s = v->as_string();
        if (!s) return fault(name, "expected a string");
        out = std::string(*s);
        return true;
    }

    // A string, or null for none.
    bool optional_text(std::string_view name, std::optional<std::string>& out) {
        const json::Value* v = find(name);
        if (!v) return false;
        if (v->is_null()) {
            out.reset();
            return true;
        }
        std::string s;
        if (!text(name, s)) return false;
        out = std::move(s);
        return true;
    }

    bool bytes(std::string_view name, Bytes& out) {
        std::string s;
        if (!text(name, s)) return false;
        auto b = bytes::from_hex(s);
        if (!b) return fault(name, "expected hexadecimal bytes");
        out = std::move(*b);
        return true;
    }

    bool version(std::string_view name, Version& out) {
        std::string s;
        if (!text(name, s)) return false;
        auto v = parse_version(s);
        if (!v) return fault(name, "expected a version such as 1.4.2");
        out = *v;
        return true;
    }

    bool request(std::string_view name, std::optional<std::uint16_t>& out) {
        const json::Value* v = find(name);
        if (!v) return false;
        std::optional<std::uint16_t> k;
        if (auto s = v->as_string()) k = request_key(*s);
        if (auto n = v->as_u64(); n && *n <= 0xFFFF) k = static_cast<std::uint16_t>(*n);
        if (!k) return fault(name, "expected a request name or key");
        out = k;
        return true;
    }

    const std::optional<std::string>& error() const { return error_; }

    bool fault(std::string_view name, std::string_view what) {
        if (!error_) error_ = fmt::format("`{}`: {}", name, what);
        return false;
    }

  private:
    const json::Value& command_;
    std::optional<std::string> error_;
};

std::optional<StationState> station_state(std::string_view s) {
    if (s == "off") return StationState::Off;
    if (s == "access_point") return StationState::AccessPoint;
    if (s == "joining") return StationState::Joining;
    if (s == "joined") return StationState::Joined;
    if (s == "fell_back") return StationState::FellBack;
    return std::nullopt;
}

std::string_view station_name(StationState s) {
    switch (s) {
        case StationState::Off:
            return "off";
        case StationState::AccessPoint:
            return "access_point";
        case StationState::Joining:
            return "joining";
        case StationState::Joined:
            return "joined";
        case StationState::FellBack:
            return "fell_back";
    }
    return "off";
}

}  // namespace

std::optional<std::string> Simulator::apply_fields(Board& b, const json::Value& command,
                                                   bool adding) {
    Fields f(command);
    std::string text;
    if (f.text("mac", text)) {
        auto mac = parse_mac(text);
        if (!mac) return "`mac`: expected 12 hexadecimal digits";
        b.mac = *mac;
    }
    if (adding && !b.inert) make_korvane(b);
    f.optional_text("serial", b.serial);
    f.integer("vendor", b.vendor);
    f.integer("product", b.product);
    f.integer("bcd_device", b.bcd_device);
    f.optional_text("manufacturer", b.manufacturer);
    f.optional_text("product_name", b.product_name);
    f.integer("bus", b.bus);
    if (const json::Value* ports = f.find("ports")) {
        auto p = json::read<std::vector<std::uint8_t>>(*ports);
        if (!p) return fmt::format("`ports`: {}", p.error().message);
        b.ports = std::move(*p);
    }
    f.integer("address", b.address);
    std::uint16_t max_packet = 64;
    if (f.integer("max_packet", max_packet) || (adding && !f.has("config"))) {
        b.config = korvane_configuration(max_packet);
    }
    f.bytes("config", b.config);
    f.version("version", b.version);
    Version next;
    if (f.version("next_version", next)) b.next_version = next;
    f.integer("protocol", b.protocol);
    f.bytes("versions_extra", b.versions_extra);
    Bytes digest;
    if (f.bytes("boot_digest", digest)) {
        if (digest.size() != 32) return "`boot_digest`: expected 32 bytes";
        std::copy(digest.begin(), digest.end(), b.boot_digest.begin());
    }
    f.integer("window", b.window);
    f.integer("leave_ms", b.leave_ms);
    f.integer("reboot_ms", b.reboot_ms);
    f.integer("out_rate", b.out_rate);
    if (f.text("join_result", text)) {
        auto s = station_state(text);
        if (!s) return "`join_result`: expected off, access_point, joining, joined or fell_back";
        b.join_result = *s;
    }
    return f.error();
}

std::optional<std::string> Simulator::add_fault(Board& b, const json::Value& command) {
    Fields f(command);
    std::string kind;
    if (!f.text("fault", kind)) return f.error().value_or("`fault`: missing");
    if (kind == "hold_out") {
        b.faults.hold_out = true;
        return std::nullopt;
    }
    if (kind == "deaf_cancel") {
        b.faults.deaf_cancel = true;
        return std::nullopt;
    }
    if (kind == "babble") {
        b.faults.babble = 1 << 20;
        f.integer("bytes", b.faults.babble);
        if (b.plugged) pump(apps_.at(b.device));
        return f.error();
    }
    Rule rule;
    using Action = Rule::Action;
    if (kind == "silence") {
        rule.action = Action::Silence;
    } else if (kind == "status") {
        rule.action = Action::Status;
        if (!f.integer("status", rule.status)) return f.error().value_or("`status`: missing");
    } else if (kind == "overload") {
        rule.action = Action::Overload;
    } else if (kind == "short") {
        rule.action = Action::Short;
        if (!f.integer("length", rule.length)) return f.error().value_or("`length`: missing");
    } else if (kind == "unplug") {
        rule.action = Action::Unplug;
    } else if (kind == "inner") {
        rule.action = Action::Inner;
        rule.length = 1;
        f.integer("count", rule.length);
    } else if (kind == "hold") {
        rule.action = Action::Hold;
    } else if (kind == "delay") {
        rule.action = Action::Delay;
        if (!f.integer("ms", rule.ms)) return f.error().value_or("`ms`: missing");
    } else {
        return fmt::format("unknown fault {}", kind);
    }
    f.request("request", rule.key);
    f.integer("times", rule.times);
    if (auto e = f.error()) return e;
    b.faults.rules.push_back(rule);
    return std::nullopt;
}

std::shared_ptr<Board> Simulator::board_named(const json::Value& command, std::string& error) {
    const json::Value* name = command.find("name");
    auto s = name ? name->as_string() : std::nullopt;
    if (!s) {
        error = "the command needs the board's name";
        return nullptr;
    }
    auto it = boards_.find(std::string(*s));
    if (it == boards_.end()) {
        error = fmt::format("no board named {}", *s);
        return nullptr;
    }
    return it->second;
}

void Simulator::remove(Board& board) {
    unplug(board);
    if (board.boot_mode && boot_mode_) boot_mode_->leave(board);
    board.boot_mode = false;
    boards_.erase(board.name);
}

std::shared_ptr<Board> Simulator::new_board(std::string name) {
    auto b = std::make_shared<Board>();
    ++last_board_;
    b->name = name.empty() ? fmt::format("board{}", last_board_) : std::move(name);
    b->mac = Mac{0x02,
                 0x4B,
                 0x56,
                 0x00,
                 static_cast<std::uint8_t>(last_board_ >> 8),
                 static_cast<std::uint8_t>(last_board_)};
    b->config = korvane_configuration(64);
    return b;
}

void Simulator::add_default(std::string name) {
    auto b = new_board(std::move(name));
    make_korvane(*b);
    b->ports = {static_cast<std::uint8_t>(last_board_)};
    boards_[b->name] = b;
    plug(*b);
}

void Simulator::write_state(const Board& b, JsonWriter& w) const {
    w.member("name", b.name)
        .member("plugged", b.plugged)
        .member("device", b.device)
        .member("boot_mode", b.boot_mode)
        .member("mac", mac_text(b.mac))
        .member("version", b.version.text());
    if (b.pending) w.member("pending", b.pending->text());
    if (b.serial) w.member("serial", *b.serial);
    w.member("protocol", b.protocol).member("restarts", b.restarts).member("updates", b.updates);
    w.member("boot_digest", bytes::hex(b.boot_digest));

    w.key("requests").begin_array();
    for (const auto& s : b.log) {
        if (s.what == "request") w.value(s.detail);
    }
    w.end_array();
    w.key("log").begin_array();
    for (const auto& s : b.log) {
        w.begin_object()
            .member("seq", s.seq)
            .member("what", s.what)
            .member("detail", s.detail)
            .end_object();
    }
    w.end_array();
    w.key("out_transfers").begin_array();
    for (auto n : b.out_transfers) w.value(n);
    w.end_array();
    w.key("identified").begin_array();
    for (auto a : b.identified) w.value(a);
    w.end_array();

    // The IN transfers the host keeps queued now, and the input still waiting for them.
    w.key("in_lengths").begin_array();
    std::size_t stale = b.stale.size();
    if (b.plugged) {
        const Appearance& app = apps_.at(b.device);
        if (auto q = pending_.find(b.device); q != pending_.end()) {
            for (const auto& p : q->second) {
                if (app.in_endpoint && p.endpoint == *app.in_endpoint && p.data.empty()) {
                    w.value(p.length);
                }
            }
        }
        for (const auto& m : app.in_queue) stale += m.stale ? 1 : 0;
    }
    w.end_array();
    w.member("stale_left", stale);

    const Update& u = b.update;
    w.key("update")
        .begin_object()
        .member("prepared", u.prepared)
        .member("length", u.length)
        .member("received", u.received.size())
        .member("mode", u.mode)
        .member("crc", u.crc)
        .member("hmac", bytes::hex(u.hmac))
        .end_object();
    const Network& n = b.network;
    w.key("network")
        .begin_object()
        .member("code", n.code)
        .member("name", n.name)
        .member("ap_password", n.ap_password)
        .member("mode", n.mode == WifiMode::Station ? "station" : "access_point")
        .member("ssid", n.ssid)
        .member("station_password", n.station_password)
        .member("state", station_name(n.state))
        .end_object();
}

std::string Simulator::control(std::string_view line) {
    JsonWriter w;
    auto parsed = json::parse(line);
    w.begin_object();
    auto reply_error = [&](std::string_view error) {
        w.member("ok", false).member("error", error).end_object();
        return w.take();
    };
    if (!parsed || parsed->type() != json::Type::Object) {
        return reply_error(parsed ? std::string("expected an object") : parsed.error().text());
    }
    const json::Value& c = *parsed;
    if (const json::Value* id = c.find("id")) {
        if (auto n = id->as_u64()) w.member("id", *n);
    }
    const json::Value* cmd_value = c.find("cmd");
    auto cmd = cmd_value ? cmd_value->as_string() : std::nullopt;
    if (!cmd) return reply_error("a command needs `cmd`");

    if (*cmd == "add") {
        std::string name;
        if (const json::Value* n = c.find("name")) {
            if (!n->as_string()) return reply_error("`name`: expected a string");
            name = std::string(*n->as_string());
        }
        auto b = new_board(std::move(name));
        if (boards_.contains(b->name)) {
            return reply_error(fmt::format("a board named {} exists", b->name));
        }
        std::string kind = "korvane";
        if (const json::Value* k = c.find("kind"); k && k->as_string()) kind = *k->as_string();
        if (kind != "korvane" && kind != "inert") {
            return reply_error("`kind`: expected korvane or inert");
        }
        b->inert = kind == "inert";
        if (b->inert) b->serial.reset();
        if (auto e = apply_fields(*b, c, true)) return reply_error(*e);
        boards_[b->name] = b;
        const json::Value* plugged = c.find("plugged");
        if (!plugged || plugged->as_bool() != false) plug(*b);
        w.member("ok", true).member("name", b->name).member("device", b->device).end_object();
        return w.take();
    }
    if (*cmd == "boards") {
        w.member("ok", true).key("boards").begin_array();
        for (const auto& [name, b] : boards_) w.value(name);
        w.end_array().end_object();
        return w.take();
    }
    if (*cmd == "stop") {
        stop_requested_ = true;
        w.member("ok", true).end_object();
        return w.take();
    }
    if (cmd->starts_with("boot.")) {
        if (!boot_mode_) return reply_error("the simulator has no boot mode");
        JsonWriter members;
        members.begin_object();
        if (auto e = boot_mode_->control(*cmd, c, members)) return reply_error(*e);
        members.end_object();
        w.member("ok", true).key("boot").raw(members.text()).end_object();
        return w.take();
    }

    std::string error;
    auto board = board_named(c, error);
    if (!board) return reply_error(error);
    Board& b = *board;
    if (*cmd == "remove") {
        remove(b);
    } else if (*cmd == "plug") {
        if (b.boot_mode || !b.plugged) start_firmware(b);
    } else if (*cmd == "unplug") {
        unplug(b);
    } else if (*cmd == "set") {
        if (auto e = apply_fields(b, c, false)) return reply_error(*e);
    } else if (*cmd == "fault") {
        if (auto e = add_fault(b, c)) return reply_error(*e);
    } else if (*cmd == "clear_faults") {
        b.faults = Faults{};
        for (Board::Held& h : std::exchange(b.held, {})) {
            if (b.plugged && b.device == h.device) after(b, 0, std::move(h.reply));
        }
    } else if (*cmd == "stale") {
        const json::Value* frames = c.find("frames");
        if (!frames || frames->type() != json::Type::Array)
            return reply_error("`frames`: expected an array");
        for (const json::Value& f : frames->elements()) {
            auto s = f.as_string();
            auto bytes = s ? bytes::from_hex(*s) : std::nullopt;
            if (!bytes) return reply_error("`frames`: expected hexadecimal strings");
            if (b.plugged) {
                Appearance& app = apps_.at(b.device);
                app.in_queue.push_back(Message{std::move(*bytes), true});
            } else {
                b.stale.push_back(std::move(*bytes));
            }
        }
        if (b.plugged) pump(apps_.at(b.device));
    } else if (*cmd == "layout") {
        Fields f(c);
        std::optional<std::uint16_t> k;
        if (!f.request("request", k)) return reply_error(f.error().value_or("`request`: missing"));
        const json::Value* hash = c.find("hash");
        if (!hash || hash->is_null()) {
            b.layouts.erase(*k);
        } else {
            std::uint32_t h = 0;
            if (!f.integer("hash", h)) return reply_error(*f.error());
            b.layouts[*k] = h;
        }
    } else if (*cmd == "state") {
        w.member("ok", true);
        write_state(b, w);
        w.end_object();
        return w.take();
    } else {
        return reply_error(fmt::format("unknown command {}", *cmd));
    }
    w.member("ok", true).member("device", b.device).end_object();
    return w.take();
}

}  // namespace korvane::sim
