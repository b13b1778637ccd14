// The simulated bus's client against a peer that this test plays itself on a real Unix socket,
// so that it can answer out of order, send events, refuse, and hang up when it likes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "korvane/core/bytes.hpp"
#include "korvane/hw/simbus.hpp"

using namespace std::chrono_literals;
using korvane::simbus::Answer;
using korvane::simbus::Client;
using korvane::simbus::Params;
using testing::StartsWith;

namespace json = korvane::json;
namespace rt = korvane::rt;
namespace simbus = korvane::simbus;
namespace bytes = korvane::bytes;

namespace {

// Plays both ends of one bus connection: a client under test on one side, and on the other a
// socket end that the test drives line by line. A client test creates a `Peer`, makes the client
// connect through a request or a subscription, accepts, reads each request as a line of JSON and
// writes back a line with the same id. Answers return through futures, so the test thread can act
// as the peer while requests are still open. The peer must accept before it reads or writes. Waits
// for something expected are bounded, by this limit of ten seconds in most places, while checks
// that nothing happens use 50 ms. The last tests cover the JSON writer and the hex helpers without
// a socket.
constexpr int kGuardMs = 10000;

// The other end of the bus: listens, accepts, and reads and writes lines when told.
class Peer {
  public:
    // `mkdtemp` fills in the six X characters in place, which is why the template is a writable
    // array. Each peer thus gets a directory and socket path of its own. The socket already
    // listens when the constructor returns, so a client can connect before `accept` is called; the
    // kernel holds the connection in the backlog.
    Peer() {
        char dir[] = "/tmp/korvane-simbus-XXXXXX";
        dir_ = ::mkdtemp(dir);
        path_ = dir_ + "/bus.sock";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The extra byte copies the terminating zero. The path has 26 characters of directory and
        // 9 of file name, so 36 bytes with the zero, which fits `sun_path`.
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
    }
    ~Peer() {
        // `conn_` is -1 before `accept` and after `hang_up`, so a descriptor that is not open is
        // not closed here.
        if (conn_ >= 0) ::close(conn_);
        ::close(listener_);
        std::filesystem::remove_all(dir_);
    }

    const std::string& path() const { return path_; }

    // Whether a connection is waiting to be accepted, within `ms`.
    bool pending_connection(int ms) {
        // Polling only looks: the connection stays in the backlog for a later `accept`. A timeout
        // and a poll error both come out as false.
        pollfd p{listener_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    void accept() {
        ASSERT_TRUE(pending_connection(kGuardMs));
        conn_ = ::accept(listener_, nullptr, nullptr);
        ASSERT_GE(conn_, 0);
    }
    json::Value read() {
        // The stream has no message borders, so bytes gather in `buffer_` until a newline is
        // there. One chunk may hold several lines: after "A\nB" this returns A and keeps B for the
        // next call. Buffered lines are handed out before the socket is polled again, otherwise a
        // line that had already arrived would look like silence.
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string l = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                auto v = json::parse(l);
                EXPECT_TRUE(v.has_value()) << l;
                return v ? std::move(*v) : json::Value{};
            }
            pollfd p{conn_, POLLIN, 0};
            if (::poll(&p, 1, kGuardMs) != 1) {
                ADD_FAILURE() << "nothing came";
                return {};
            }
            char chunk[4096];
            ssize_t n = ::read(conn_, chunk, sizeof chunk);
            if (n <= 0) {
                ADD_FAILURE() << "the client hung up";
                return {};
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void write(std::string line) {
        // The newline ends the message, so callers pass the JSON without one. A partial write
        // counts as a failure, since the client would see a cut line.
        line += '\n';
        ASSERT_EQ(::write(conn_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    void hang_up() {
        ::close(conn_);
        conn_ = -1;
    }

  private:
    std::string dir_;
    std::string path_;
    int listener_ = -1;
    int conn_ = -1;
    std::string buffer_;
};

// The id has to be present and unsigned. Replies are built from it, because the client matches an
// answer to its request by this number.
std::uint64_t id_of(const json::Value& request) {
    return request.find("id")->as_u64().value();
}

std::string op_of(const json::Value& request) {
    return std::string(request.find("op")->as_string().value());
}

// Threads of this process that carry the bus connection's name.
std::size_t bus_threads() {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Linux cuts thread names to 15 characters; this one has 14, so the whole name can be
        // compared. A thread that ends between the directory listing and the open leaves `name`
        // empty and is not counted.
        n += name == "korvane-simbus" ? 1 : 0;
    }
    return n;
}

// A request whose answer arrives on a future.
std::future<Answer> ask(Client& client, std::string_view op, const Params& params = {}) {
    // The callback shares ownership of the promise, so the promise outlives this function and
    // lasts as long as the callback is kept. It can be set once only: a second answer to the same
    // request would throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    client.request(op, params, [promise](Answer a) { promise->set_value(std::move(a)); });
    return future;
}

Answer get(std::future<Answer>& f) {
    // The wait is bounded so that a lost answer fails the test instead of hanging it. `get`
    // empties the future, so each future can be passed here once.
    if (f.wait_for(std::chrono::milliseconds(kGuardMs)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return std::unexpected(simbus::Error{"no answer"});
    }
    return f.get();
}

}  // namespace

TEST(SimbusClient, ConnectsOnlyWhenFirstUsedAndKeepsOneConnection) {
    Peer peer;
    auto client = Client::create(peer.path());
    EXPECT_FALSE(peer.pending_connection(50)) << "nothing connects before the first request";
    auto first = ask(*client, "usb.list");
    peer.accept();
    auto r1 = peer.read();
    // Doubled braces are how fmt writes a literal brace. For id 1 this sends
    // {"id":1,"ok":true,"devices":[]}.
    peer.write(fmt::format("{{\"id\":{},\"ok\":true,\"devices\":[]}}", id_of(r1)));
    ASSERT_TRUE(get(first).has_value());

    auto second = ask(*client, "usb.list");
    auto r2 = peer.read();
    EXPECT_GT(id_of(r2), id_of(r1));
    peer.write(fmt::format("{{\"id\":{},\"ok\":true,\"devices\":[]}}", id_of(r2)));
    ASSERT_TRUE(get(second).has_value());
    EXPECT_FALSE(peer.pending_connection(50)) << "the same connection serves every request";
}

TEST(SimbusClient, RequestsCarryTheirMembersAndAnswersFindTheirRequestInAnyOrder) {
    Peer peer;
    auto client = Client::create(peer.path());
    // The request is made before the peer accepts; the listening socket's backlog lets the client
    // connect anyway.
    auto a = ask(*client, "usb.open", Params().set("device", 7));
    peer.accept();
    auto b =
        ask(*client, "usb.out", Params().set("handle", 3).set("endpoint", 1).set("data", "0a0b"));
    auto c = ask(*client, "serial.lines",
                 Params().set("name", "/dev/ttyACM0").set("dtr", true).set("rts", false));
    // The peer reads the requests in the order they were made, and the checks below rely on it:
    // `ra` belongs to `a`, `rb` to `b` and `rc` to `c`.
    auto ra = peer.read();
    auto rb = peer.read();
    auto rc = peer.read();
    EXPECT_EQ(op_of(ra), "usb.open");
    EXPECT_EQ(ra.find("device")->as_u64(), 7u);
    EXPECT_EQ(op_of(rb), "usb.out");
    EXPECT_EQ(rb.find("data")->as_string(), "0a0b");
    EXPECT_EQ(rc.find("dtr")->as_bool(), true);
    EXPECT_EQ(rc.find("rts")->as_bool(), false);
    // A set drops duplicates, so a size of three proves that the ids differ. Its first element is
    // the smallest, which shows that zero is not used as an id here.
    std::set<std::uint64_t> ids{id_of(ra), id_of(rb), id_of(rc)};
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_GE(*ids.begin(), 1u);

    // Answers come back in reverse order; members the client does not know are ignored.
    peer.write(fmt::format("{{\"id\":{},\"ok\":true,\"extra\":[1,2]}}", id_of(rc)));
    // Here "ok" comes before "id", so the client must not depend on the order of members. The
    // error text comes back behind the prefix "simulated bus: ".
    peer.write(fmt::format("{{\"ok\":false,\"id\":{},\"error\":\"no device\"}}", id_of(rb)));
    peer.write(fmt::format("{{\"id\":{},\"ok\":true,\"handle\":12}}", id_of(ra)));
    auto ac = get(c);
    auto ab = get(b);
    auto aa = get(a);
    ASSERT_TRUE(aa.has_value());
    EXPECT_EQ(aa->find("handle")->as_u64(), 12u);
    ASSERT_FALSE(ab.has_value());
    EXPECT_EQ(ab.error().text(), "simulated bus: no device");
    EXPECT_TRUE(ac.has_value());
}

TEST(SimbusClient, EventsReachEverySubscriberUntilItsSubscriptionEnds) {
    Peer peer;
    auto client = Client::create(peer.path());
    std::mutex m;
    std::vector<std::string> seen;
    Client::Handlers one;
    // Handlers do not run on the test's thread, so `seen` is touched only under the mutex.
    one.event = [&](std::string_view event, const json::Value& msg) {
        std::lock_guard lock(m);
        seen.push_back(fmt::format("one {} {}", event, msg.find("device")->as_u64().value_or(0)));
    };
    Client::Handlers two;
    two.event = [&](std::string_view event, const json::Value&) {
        std::lock_guard lock(m);
        seen.push_back(fmt::format("two {}", event));
    };
    // Subscribing is enough to make the client connect; no request has been sent when the peer
    // accepts.
    auto s1 = client->subscribe(one);
    peer.accept();
    std::optional<Client::Subscription> s2 = client->subscribe(two);
    peer.write(R"({"event":"usb.unplugged","device":4})");
    // An answer after the event shows that the event was handled first.
    auto probe = ask(*client, "usb.list");
    auto r = peer.read();
    peer.write(fmt::format("{{\"id\":{},\"ok\":true,\"devices\":[]}}", id_of(r)));
    get(probe);
    // Emptying the optional destroys the second subscription, which ends it. The next event must
    // then reach only the first handler.
    s2.reset();
    peer.write(R"({"event":"usb.plugged","device":5})");
    auto probe2 = ask(*client, "usb.list");
    r = peer.read();
    peer.write(fmt::format("{{\"id\":{},\"ok\":true,\"devices\":[]}}", id_of(r)));
    get(probe2);
    std::lock_guard lock(m);
    // The order matters too: for the first event the handler that subscribed first is called
    // first. The 4 and 5 are read from the event's own "device" member, so the whole message
    // reaches the handler.
    EXPECT_THAT(seen, testing::ElementsAre("one usb.unplugged 4", "two usb.unplugged",
                                           "one usb.plugged 5"));
}

TEST(SimbusClient, ABrokenConnectionFailsWhatWaitsAndEverythingAfter) {
    Peer peer;
    auto client = Client::create(peer.path());
    std::promise<void> closed;
    Client::Handlers h;
    // A promise can be set only once, so this handler also relies on the end of the connection
    // being reported a single time.
    h.closed = [&] { closed.set_value(); };
    auto sub = client->subscribe(h);
    peer.accept();
    auto waiting =
        ask(*client, "usb.in", Params().set("handle", 1).set("endpoint", 129).set("length", 64));
    // Reading the request before hanging up makes sure that it was already sent and waiting for
    // its answer when the connection broke.
    peer.read();
    peer.hang_up();

    auto a = get(waiting);
    ASSERT_FALSE(a.has_value());
    EXPECT_THAT(a.error().text(), StartsWith("simulated bus: "));
    EXPECT_EQ(closed.get_future().wait_for(std::chrono::milliseconds(kGuardMs)),
              std::future_status::ready);
    auto later = ask(*client, "usb.list");
    auto l = get(later);
    ASSERT_FALSE(l.has_value());
    EXPECT_THAT(l.error().text(), StartsWith("simulated bus: "));
    EXPECT_FALSE(peer.pending_connection(50)) << "a broken connection is not made again";
    ASSERT_TRUE(client->failure().has_value());
}

TEST(SimbusClient, NoBusMeansEveryRequestFailsAtOnce) {
    // Creating a client for a path that does not exist succeeds; the failure to connect shows only
    // in the first call.
    auto client = Client::create("/nonexistent/korvane/bus.sock");
    auto a = client->call_blocking("usb.list", {});
    ASSERT_FALSE(a.has_value());
    EXPECT_THAT(a.error().text(),
                StartsWith("simulated bus: could not connect to /nonexistent/korvane/bus.sock"));
    bool closed = false;
    Client::Handlers h;
    // A plain bool is enough because the connection has already failed: the handler runs inside
    // `subscribe`, before it returns.
    h.closed = [&] { closed = true; };
    auto sub = client->subscribe(h);
    EXPECT_TRUE(closed) << "told at once";
    EXPECT_FALSE(client->call_blocking("serial.list", {}).has_value());
}

TEST(SimbusClient, ABlockingCallGivesUpOnAPeerThatNeverAnswers) {
    Peer peer;
    auto client = Client::create(peer.path());
    std::promise<Answer> outcome;
    // The call blocks its caller, so it gets its own thread while the test thread plays the peer.
    // Its limit of 100 ms is far below the test's guard, which tells a call that gave up from one
    // that hangs.
    std::thread caller([&] { outcome.set_value(client->call_blocking("serial.list", {}, 100ms)); });
    peer.accept();
    peer.read();  // taken, never answered
    auto future = outcome.get_future();
    // `join` has no time limit, so the bounded wait on the future comes first.
    ASSERT_EQ(future.wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready);
    caller.join();
    auto a = future.get();
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().text(), "simulated bus: no answer to serial.list within 100 ms");
}

TEST(SimbusClient, ReleasingTheClientAnswersWhatWaits) {
    Peer peer;
    auto client = Client::create(peer.path());
    auto waiting = ask(*client, "usb.in");
    peer.accept();
    // Once the request has been read it is surely in flight, so the release below meets a request
    // that waits for an answer rather than one still unsent.
    peer.read();
    client.reset();
    auto a = get(waiting);
    ASSERT_FALSE(a.has_value());
    EXPECT_THAT(a.error().text(), StartsWith("simulated bus: "));
}

TEST(SimbusClient, AnAbortedCallStopsWaitingAndItsLateAnswerIsDropped) {
    Peer peer;
    auto client = Client::create(peer.path());
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
    auto task = runtime.spawn(client->call("usb.in", Params().set("length", 8)));
    peer.accept();
    auto r = peer.read();
    // The abort comes after the request has reached the peer, so the answer written further down
    // arrives for a call that nobody awaits any more.
    task.abort();
    auto ended = task.join_for(std::chrono::milliseconds(kGuardMs));
    ASSERT_TRUE(ended.has_value());
    // The results are nested: the outer one says that the task ended in time, the inner one has no
    // value because the task was aborted.
    EXPECT_FALSE(ended->has_value());
    peer.write(fmt::format("{{\"id\":{},\"ok\":true,\"data\":\"00\"}}", id_of(r)));
    // The client goes on serving.
    auto next = runtime.spawn(client->call("usb.list", {}));
    // The late answer was written before this request's own answer, so the client meets it first.
    // It must drop it by its id and still match the next one.
    auto r2 = peer.read();
    peer.write(fmt::format("{{\"id\":{},\"ok\":true,\"devices\":[]}}", id_of(r2)));
    auto done = next.join_for(std::chrono::milliseconds(kGuardMs));
    ASSERT_TRUE(done && done->has_value());
    EXPECT_TRUE(done->value().has_value());
}

// A client's two threads end with it: `main` keeps its client until it returns, and a thread
// still running after that could touch what the exit is destroying.
TEST(SimbusClient, ReleasingTheClientJoinsItsThreads) {
    Peer peer;
    auto client = Client::create(peer.path());
    auto subscription = client->subscribe({});  // connects: its reader and writer start
    peer.accept();
    ASSERT_FALSE(client->failure());
    ASSERT_EQ(bus_threads(), 2u);
    // The subscription goes before the client, so nothing registered is left when the client is
    // released.
    subscription = {};
    client.reset();
    // A joined thread can linger in the task list for a moment; one that was not joined stays.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (bus_threads() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(bus_threads(), 0u);
}

TEST(SimbusJson, TheWriterEscapesAndSeparates) {
    simbus::JsonWriter w;
    w.begin_object()
        .member("text", "a\"b\\c\nd\x01")
        .member("n", -3)
        .member("u", std::uint64_t{18446744073709551615u})
        .member("b", false)
        .key("list")
        .begin_array()
        .value(1)
        .begin_object()
        .end_object()
        .null()
        .end_array()
        .end_object();
    EXPECT_EQ(
        w.text(),
        R"({"text":"a\"b\\c\nd\u0001","n":-3,"u":18446744073709551615,"b":false,"list":[1,{},null]})");
    auto back = json::parse(w.text());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->find("text")->as_string(), "a\"b\\c\nd\x01");
}

TEST(SimbusJson, BytesTravelAsLowercaseHex) {
    // Small values keep their leading zero, so 0x0a becomes "0a" and each byte takes two digits.
    // Reading accepts both cases, but refuses an odd number of digits and characters that are not
    // hex digits.
    std::vector<std::uint8_t> data{0x00, 0x0a, 0xff, 0x7f};
    EXPECT_EQ(bytes::hex(data), "000aff7f");
    EXPECT_EQ(bytes::from_hex("000AFF7f"), data);
    EXPECT_EQ(bytes::from_hex(""), std::vector<std::uint8_t>{});
    EXPECT_FALSE(bytes::from_hex("abc").has_value());
    EXPECT_FALSE(bytes::from_hex("zz").has_value());
}
