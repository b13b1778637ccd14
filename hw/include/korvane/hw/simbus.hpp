#pragma once
// The client of the simulated hardware bus: a simulator on a Unix-domain stream socket that the
// USB and serial layers talk to instead of to the machine, when `main` (or a test) hands them
// backends on this client.
//
// One connection serves every user of a client. It is made by the first request (or
// subscription) and kept until the client is released; a connection that cannot be made or breaks
// is never made again, and every request then fails. Messages are JSON objects, one a line, both
// ways. A request carries "op" and a fresh positive "id"; its answer carries the same id and either
// "ok": true with the result's members or "ok": false with "error". Answers may come in any
// order. Messages with "event" and no id are events, handed to every subscriber.
//
// Every error of this layer has a text that begins with "simulated bus: ".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/core/json.hpp"
#include "korvane/core/runtime.hpp"

namespace korvane::simbus {

// ---------------------------------------------------------------------------------------------
// Writing the bus's messages: compact JSON from the common writer.
//
//     JsonWriter w;
//     w.begin_object().member("op", "usb.in").member("length", 5184).end_object();

using JsonWriter = json::Writer;

// The string in JSON form, quotes included.
std::string quote(std::string_view text);

// Byte strings travel as lowercase hexadecimal (bytes::hex; bytes::from_hex reads either case).

// ---------------------------------------------------------------------------------------------

struct Error {
    std::string detail;  // what went wrong

    // "simulated bus: <detail>"
    std::string text() const { return "simulated bus: " + detail; }
    bool operator==(const Error&) const = default;
};

// The whole answer object of a request that succeeded, or why it did not.
using Answer = std::expected<json::Value, Error>;

// The members of a request besides "op" and "id".
class Params {
  public:
    template <typename T>
    Params& set(std::string_view name, T&& v) {
        if (!members_.empty()) members_ += ',';
        JsonWriter w;
        w.value(std::forward<T>(v));
        members_ += quote(name);
        members_ += ':';
        members_ += w.text();
        return *this;
    }
    const std::string& members() const { return members_; }

  private:
    std::string members_;
};

namespace detail {
struct ClientState;
}

class Client {
  public:
    using Callback = std::move_only_function<void(Answer)>;

    // Receives events ({"event": ...}) while the subscription lives, and one call of `closed`
    // when the connection ends (or at once, when it already has).
    struct Handlers {
        std::function<void(std::string_view event, const json::Value& message)> event;
        std::function<void()> closed;
    };

    // A subscription ends when this handle is released. Handlers run on the client's reader
    // thread and may still be running while the handle is released, so they must hold what they
    // use themselves.
    class Subscription {
      public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();

      private:
        friend class Client;
        Subscription(std::weak_ptr<detail::ClientState> state, std::uint64_t id)
            : state_(std::move(state)), id_(id) {}
        void reset();
        std::weak_ptr<detail::ClientState> state_;
        std::uint64_t id_ = 0;
    };

    // A client of the bus at `socket_path`. Nothing connects until the first request.
    explicit Client(std::string socket_path);
    static std::shared_ptr<Client> create(std::string socket_path) {
        return std::make_shared<Client>(std::move(socket_path));
    }
    // Closes the connection; requests still waiting are answered with an error first.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& socket_path() const;

    // Sends the request; `done` is called exactly once with its answer, on the client's reader
    // thread (or on the calling thread when the request cannot be sent). It must not block.
    void request(std::string_view op, const Params& params, Callback done);
    // Sends a request whose answer nobody waits for.
    void send(std::string_view op, const Params& params);
    // Awaits the answer. Aborting the awaiting task stops the wait; the answer is then dropped.
    rt::Async<Answer> call(std::string op, Params params);
    // Blocks the calling thread until the answer arrives, or fails once `limit` has passed
    // without one (the late answer is then dropped), so a simulator that never answers cannot
    // hold a blocking job for ever.
    Answer call_blocking(std::string_view op, const Params& params,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

    Subscription subscribe(Handlers handlers);

    // Why the connection is gone; none while it works or before it was made.
    std::optional<Error> failure() const;

  private:
    std::shared_ptr<detail::ClientState> state_;
};

}  // namespace korvane::simbus
