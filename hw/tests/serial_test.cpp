/*
 * Runs serial ports against real pseudo-terminals and a small bus server on a Unix socket, so it
 * needs a POSIX system. A Terminal holds the master side while the port under test opens the other
 * side by path. Line changes cannot travel through that pair, so they go to a LineLog or, in the
 * bus test, as requests to FakeBus, which answers on its own thread. The far ends are declared
 * before the ports in each test, so they outlive the ports that use them.
 */
#include "korvane/hw/serial.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "korvane/hw/simbus.hpp"

namespace serial = korvane::serial;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The far end of a pseudo-terminal, as a simulator holds it.
struct Terminal {
    // -1 means closed, which lets hang_up() run in a test and again from the destructor without
    // closing a descriptor twice.
    int master = -1;
    std::string path;

    Terminal() {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        // The other side can be opened only after the grant and the unlock, so both come before
        // the path is handed out.
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        // ptsname() returns a static buffer that a later call may overwrite; the string takes its
        // own copy.
        path = ::ptsname(master);
    }
    ~Terminal() { hang_up(); }
    // Closing the master is what the port's side sees as a hang-up.
    void hang_up() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    void send(const Bytes& b) const {
        ASSERT_EQ(::write(master, b.data(), b.size()), ssize_t(b.size()));
    }
    // Whether `n` bytes sent to the port wait in its input queue within the hang guard (asked on
    // a handle of the test's own on the port's side: the queue is the terminal's).
    bool queued_at_port(int n) const {
        // FIONREAD only counts the waiting bytes, so this second handle takes nothing away from
        // the port under test.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return false;
        int waiting = 0;
        // At most 5000 waits of one millisecond, so about five seconds or a little more before the
        // answer is false.
        for (int i = 0; i < 5000; ++i) {
            if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fd);
        return waiting >= n;
    }
    // Returns what has come so far when the far side stays silent or closes, so a caller's
    // comparison fails instead of the test hanging. The five seconds start anew for each poll.
    Bytes receive(std::size_t n) const {
        Bytes got;
        while (got.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;  // hang guard
            std::uint8_t buf[256];
            // Never reads past the request: with 250 of 256 bytes received, the next read takes at
            // most 6 and leaves the rest for a later call.
            ssize_t r = ::read(master, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
};

// Records each call as a pair, DTR first and RTS second, and always reports success.
struct LineLog {
    std::mutex mutex;
    std::vector<std::pair<bool, bool>> changes;
    // The returned function keeps a pointer to this log, so the log must outlive the port that
    // holds it.
    serial::LineSetter setter() {
        return [this](bool dtr, bool rts) -> std::expected<void, serial::SerialError> {
            std::lock_guard lock(mutex);
            changes.emplace_back(dtr, rts);
            return {};
        };
    }
};

}  // namespace

TEST(PseudoTerminalPort, CarriesBytesBothWaysWithRealTimeLimits) {
    Terminal far;
    LineLog lines;
    auto port = serial::open_pseudo_terminal("/dev/ttyACM7", far.path, lines.setter());
    ASSERT_TRUE(port.has_value()) << port.error().text();
    EXPECT_EQ((*port)->name(), "/dev/ttyACM7");

    // Raw mode: every byte value passes unchanged, in both directions.
    Bytes all(256);
    // The counter is an int because a byte would wrap from 255 to 0 and never end the loop. The
    // values include 0x0D, 0x11 and 0x13, which a terminal in its usual mode may translate or take
    // as flow control.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE((*port)->write(all, 1s).has_value());
    EXPECT_EQ(far.receive(256), all);

    far.send(all);
    Bytes got;
    // One read may bring just part of the 256 bytes, so the pieces are joined until all are there.
    while (got.size() < all.size()) {
        std::uint8_t buf[300];
        auto n = (*port)->read(buf, 2s);
        ASSERT_TRUE(n.has_value());
        // Without this check a read that times out with no bytes would repeat the loop forever.
        ASSERT_GT(*n, 0u) << "nothing within the limit";
        got.insert(got.end(), buf, buf + *n);
    }
    EXPECT_EQ(got, all);

    // Nothing waiting: a short limit and a zero limit both come back empty (a zero limit must
    // not mean "wait forever").
    std::uint8_t buf[16];
    auto none = (*port)->read(buf, 20ms);
    ASSERT_TRUE(none.has_value()) << none.error().text();
    EXPECT_EQ(*none, 0u);
    auto now = (*port)->read(buf, 0ms);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, 0u);

    far.send({1, 2, 3});
    ASSERT_TRUE(far.queued_at_port(3)) << "the bytes never crossed";  // before they are dropped
    // Had the bytes not been seen in the queue first, they could arrive after the discard and turn
    // up in the read below.
    ASSERT_TRUE((*port)->discard_input().has_value());
    auto after = (*port)->read(buf, 20ms);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, 0u);
}

TEST(PseudoTerminalPort, SendsBothLinesAfterEachChange) {
    Terminal far;
    LineLog lines;
    auto port = serial::open_pseudo_terminal("COM7", far.path, lines.setter());
    ASSERT_TRUE(port.has_value()) << port.error().text();
    ASSERT_TRUE((*port)->set_dtr(true));
    ASSERT_TRUE((*port)->set_rts(true));
    ASSERT_TRUE((*port)->set_dtr(false));
    ASSERT_TRUE((*port)->set_dtr(false));
    ASSERT_TRUE((*port)->set_rts(false));
    // Both lines start low, and each call sends the pair as it then stands: DTR on gives {true,
    // false}, RTS on gives {true, true}. The second set_dtr(false) changes nothing yet still adds
    // its own {false, true}.
    std::vector<std::pair<bool, bool>> want = {
        {true, false}, {true, true}, {false, true}, {false, true}, {false, false}};
    EXPECT_EQ(lines.changes, want);
}

// The error text must use the name the port was opened under, not the path of the pseudo-terminal.
// A write after the failed read must report Gone as well.
TEST(PseudoTerminalPort, AFarEndThatHangsUpMakesThePortGone) {
    Terminal far;
    LineLog lines;
    auto port = serial::open_pseudo_terminal("/dev/ttyACM0", far.path, lines.setter());
    ASSERT_TRUE(port.has_value()) << port.error().text();
    far.hang_up();
    std::uint8_t buf[8];
    auto r = (*port)->read(buf, 1s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, serial::SerialError::Kind::Gone);
    EXPECT_EQ(r.error().text(), "/dev/ttyACM0 is gone");
    auto w = (*port)->write(Bytes{1, 2}, 1s);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, serial::SerialError::Kind::Gone);
}

TEST(PseudoTerminalPort, APathThatIsNoTerminalIsAnOpenError) {
    LineLog lines;
    auto missing = serial::open_pseudo_terminal("/dev/ttyACM9", "/nonexistent/tty", lines.setter());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, serial::SerialError::Kind::Open);
    // /dev/null exists and can be opened, so this covers a different failure from the missing
    // path: a file that is not a terminal.
    auto file = serial::open_pseudo_terminal("/dev/ttyACM9", "/dev/null", lines.setter());
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind, serial::SerialError::Kind::Open);
}

TEST(SystemPorts, ListingWorksAndAMissingPortIsAnOpenError) {
    auto system = serial::make_system_backend();
    EXPECT_EQ(system->name(), "libserialport");
    auto ports = system->list_ports();
    ASSERT_TRUE(ports.has_value()) << ports.error().text();
    // A machine without serial ports gives an empty list, which passes; only the names of listed
    // ports are checked.
    for (const auto& p : *ports) EXPECT_FALSE(p.name.empty());
    auto missing = system->open_port("/dev/ttyKORVANE-none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, serial::SerialError::Kind::Open);
}

namespace {

// A bus that answers serial.list with a fixed list and notes serial.lines.
class FakeBus {
  public:
    explicit FakeBus(std::string ports_json) : ports_(std::move(ports_json)) {
        // The process id keeps test programs running side by side apart, and the unlink clears a
        // leftover socket, on which bind() would fail. Two FakeBus objects alive in one process
        // would share the path.
        path_ = (std::filesystem::temp_directory_path() /
                 ("korvane-serial-bus-" + std::to_string(::getpid())))
                    .string();
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        // Started last, when the socket already listens, so a client can connect as soon as the
        // constructor returns. Starting it in the initializer list would run serve() before mutex_
        // and lines_, declared later, exist.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeBus() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // A shutdown ends the read() that serve() waits in but keeps the descriptor number taken;
        // the close comes after the join, so the number cannot be reused under the thread.
        if (int c = client_; c >= 0) ::shutdown(c, SHUT_RDWR);
        thread_.join();
        if (client_ >= 0) ::close(client_);
        ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    // Returns a copy made under the lock, since serve() may add lines while the test looks at
    // them.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    // Accepts a single connection and serves it until it ends, so a test can use just one client
    // for each FakeBus.
    void serve() {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        client_ = c;
        std::string pending;
        char buf[1024];
        for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            // A stream keeps no message borders: a read may end inside a request or hold several.
            // Whole lines are taken out below, and the unfinished tail waits for the next read.
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // Cuts the id out without parsing JSON. In {"id":7,"op":"serial.list"} the key is
                // found at 1 and the comma at 7, so one character is taken from position 6, giving
                // 7.
                auto id_at = line.find("\"id\":");
                std::string id =
                    line.substr(id_at + 5, line.find_first_of(",}", id_at) - id_at - 5);
                std::string reply;
                if (line.find("\"serial.list\"") != std::string::npos) {
                    // The port list is pasted in as it was given, so it must be valid JSON without
                    // a line break, which would end the reply early.
                    reply = "{\"id\":" + id + ",\"ok\":true,\"ports\":" + ports_ + "}\n";
                } else {
                    {
                        // Noted before the reply is written, so a client that has its answer will
                        // find the request in lines(). The inner braces free the lock before the
                        // write.
                        std::lock_guard lock(mutex_);
                        lines_.push_back(line);
                    }
                    reply = "{\"id\":" + id + ",\"ok\":true}\n";
                }
                [[maybe_unused]] auto w = ::write(c, reply.data(), reply.size());
            }
        }
    }

    std::string ports_;
    std::string path_;
    int listener_ = -1;
    // Atomic because serve() sets it on its thread while the destructor reads it on another.
    std::atomic<int> client_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace

TEST(BusPorts, AreListedAndOpenedThroughTheSimulatedBus) {
    Terminal far;
    std::string ports =
        R"([{"name":"/dev/ttyS0","path":"/dev/null"},)"
        R"({"name":"/dev/ttyACM0","path":")" +
        far.path +
        R"(","vendor":12346,"product":4097,"serial":"F4:12:FA:00:11:22",)"
        R"("manufacturer":"Chip maker","product_name":"USB JTAG/serial debug unit"}])";
    FakeBus bus(ports);
    auto backend = serial::make_sim_backend(korvane::simbus::Client::create(bus.path()));
    EXPECT_EQ(backend->name(), "simulated bus");

    auto listed = backend->list_ports();
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    ASSERT_EQ(listed->size(), 2u);
    // Keys absent from the answer must leave their fields at the defaults, so a bare name is the
    // whole record.
    EXPECT_EQ((*listed)[0], serial::PortInfo{.name = "/dev/ttyS0"});
    EXPECT_EQ((*listed)[1], (serial::PortInfo{.name = "/dev/ttyACM0",
                                              .vendor = 0x303A,
                                              .product = 0x1001,
                                              .serial_number = "F4:12:FA:00:11:22",
                                              .manufacturer = "Chip maker",
                                              .product_name = "USB JTAG/serial debug unit"}));

    auto port = backend->open_port("/dev/ttyACM0");
    ASSERT_TRUE(port.has_value()) << port.error().text();
    ASSERT_TRUE((*port)->write(Bytes{0xC0, 0x00, 0xC0}, 1s).has_value());
    // The data crosses the pseudo-terminal directly; only line changes go through the bus.
    EXPECT_EQ(far.receive(3), (Bytes{0xC0, 0x00, 0xC0}));
    ASSERT_TRUE((*port)->set_rts(true).has_value());
    ASSERT_TRUE((*port)->set_dtr(true).has_value());
    auto sent = bus.lines();
    // FakeBus notes every request other than serial.list, so a count of two also shows that
    // opening and writing sent it nothing else.
    ASSERT_EQ(sent.size(), 2u);
    // RTS is raised first this time, so the first request must carry DTR as false beside it, and
    // the second must keep RTS true.
    EXPECT_NE(sent[0].find(R"("op":"serial.lines")"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find(R"("name":"/dev/ttyACM0","dtr":false,"rts":true)"), std::string::npos)
        << sent[0];
    EXPECT_NE(sent[1].find(R"("dtr":true,"rts":true)"), std::string::npos) << sent[1];

    auto missing = backend->open_port("/dev/ttyACM5");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, serial::SerialError::Kind::Open);
}

// Creating the client for a missing socket is not where the test expects the failure: it must come
// from each call. The same cause gives List from list_ports() and Open from open_port(), both with
// the bus named in front.
TEST(BusPorts, ABusThatCannotBeReachedIsAListingError) {
    auto backend =
        serial::make_sim_backend(korvane::simbus::Client::create("/nonexistent/korvane-bus"));
    auto listed = backend->list_ports();
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind, serial::SerialError::Kind::List);
    EXPECT_TRUE(listed.error().text().starts_with("simulated bus: ")) << listed.error().text();
    auto opened = backend->open_port("/dev/ttyACM0");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, serial::SerialError::Kind::Open);
    EXPECT_TRUE(opened.error().text().starts_with("simulated bus: ")) << opened.error().text();
}
