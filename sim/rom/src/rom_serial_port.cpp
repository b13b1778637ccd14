#include "korvane/sim/rom_serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace korvane::sim {

namespace {

std::string system_text() {
    return std::strerror(errno);
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) return false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<std::unique_ptr<RomSerialPort>, std::string> RomSerialPort::start(
    std::shared_ptr<RomChip> chip) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return std::unexpected("posix_openpt: " + system_text());
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::string why = "unlocking the pseudo-terminal: " + system_text();
        ::close(master);
        return std::unexpected(why);
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        std::string why = "ptsname: " + system_text();
        ::close(master);
        return std::unexpected(why);
    }
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        std::string why = std::string("opening ") + name + ": " + system_text();
        ::close(master);
        return std::unexpected(why);
    }
    // Raw from the start: no echo of what the chip sends before the application sets it up.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<RomSerialPort>(new RomSerialPort(std::move(chip), master, slave, name));
}

RomSerialPort::RomSerialPort(std::shared_ptr<RomChip> chip, int master, int slave, std::string path)
    : chip_(std::move(chip)), master_(master), slave_(slave), path_(std::move(path)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    thread_ = std::thread([this] { run(); });
}

RomSerialPort::~RomSerialPort() {
    close();
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

void RomSerialPort::close() {
    if (stop_.exchange(true)) return;
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
}

void RomSerialPort::run() {
    std::array<std::uint8_t, 4096> buffer{};
    while (!stop_) {
        // The chip's own output (its boot message) is looked for every few milliseconds.
        std::array<pollfd, 2> p{{{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}}};
        int ready = ::poll(p.data(), p.size(), 10);
        if (ready < 0 && errno != EINTR) break;
        if (stop_) break;
        if ((p[0].revents & POLLIN) != 0) {
            ssize_t n = ::read(master_, buffer.data(), buffer.size());
            if (n > 0) {
                auto answer = chip_->receive(std::span(buffer.data(), static_cast<std::size_t>(n)));
                if (!answer.empty() && !write_all(master_, answer)) break;
            }
        }
        if (chip_->state() == RomChip::State::Gone) break;
        auto output = chip_->take_output();
        if (!output.empty()) write_all(master_, output);
    }
    // Gone: closing both ends makes the application's side hang up.
    ::close(master_);
    master_ = -1;
    ::close(slave_);
    slave_ = -1;
}

}  // namespace korvane::sim
