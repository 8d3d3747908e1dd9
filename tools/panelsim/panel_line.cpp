/*
 * Opens a raw pseudo-terminal and keeps both ends: bytes go towards the driver through the master,
 * paced per byte when a baud is set, and the driver's commands are read from the master with poll.
 * The slave is queried for bytes the driver has not read and for the exclusive mark a driver sets.
 * An optional symbolic link to the slave is made when the line opens and removed when it closes,
 * but only if it still names this slave.
 */
#include "panelsim/panel_line.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace panelsim {
namespace {

// Points `linkPath` at `target` in one step: a new link beside it, renamed over it.
void ReplaceLink(const std::string &linkPath, const std::string &target) {
    // The process id keeps two simulators linking one path apart. A stale temporary is removed
    // first, because symlink fails on an existing name.
    std::string temporary = linkPath + ".new" + std::to_string(getpid());
    unlink(temporary.c_str());
    // rename replaces the old link in one step, so the path never stands missing.
    if (symlink(target.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), linkPath.c_str()) != 0) {
        unlink(temporary.c_str());
        throw std::runtime_error("cannot create the link " + linkPath);
    }
}

bool WriteAll(int fd, const char *data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t put = write(fd, data + sent, size - sent);
        if (put > 0) {
            sent += static_cast<std::size_t>(put);
        } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd ready = {fd, POLLOUT, 0};
            poll(&ready, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

PanelLine::PanelLine(const std::string &linkPath, unsigned baud) : baud_(baud), linkPath_(linkPath) {
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    char name[128];
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    slavePath_ = name;
    // ReceiveSome's read never blocks because the master does not; poll does the waiting.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    if (!linkPath_.empty())
        ReplaceLink(linkPath_, slavePath_);
}

PanelLine::~PanelLine() {
    // Remove the link only if it still names this line; a newer simulator may own it now.
    if (!linkPath_.empty()) {
        char target[256];
        // readlink writes no terminating zero. size bytes are compared against slavePath_ as they
        // are.
        ssize_t size = readlink(linkPath_.c_str(), target, sizeof target - 1);
        if (size > 0 && slavePath_ == std::string(target, static_cast<std::size_t>(size)))
            unlink(linkPath_.c_str());
    }
    close(master_);
    close(slave_);
}

bool PanelLine::Send(const std::string &bytes) {
    if (baud_ == 0)
        return WriteAll(master_, bytes.data(), bytes.size());
    // One start bit, eight data bits and one stop bit per byte.
    auto byteTime = std::chrono::nanoseconds(10'000'000'000LL / baud_);
    auto due = std::chrono::steady_clock::now();
    for (char byte : bytes) {
        std::this_thread::sleep_until(due);
        if (!WriteAll(master_, &byte, 1))
            return false;
        // The schedule steps from the start time, so time spent writing does not add up;
        // sleep_until returns at once for a time already past.
        due += byteTime;
    }
    // Send returns only once the last byte's time has passed, so two sends in a row stay paced.
    std::this_thread::sleep_until(due);
    return true;
}

std::string PanelLine::ReceiveSome(std::chrono::milliseconds limit) {
    pollfd ready = {master_, POLLIN, 0};
    // A timeout gives 0 and an error, such as a stop signal during the wait, gives -1; both return
    // empty.
    if (poll(&ready, 1, static_cast<int>(limit.count())) <= 0)
        return {};
    char buffer[256];
    // At most 256 bytes a call; any more come with the next call.
    ssize_t got = read(master_, buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

int PanelLine::PendingTowardsDriver() const {
    int pending = 0;
    // On the slave, FIONREAD counts bytes written to the master that the driver has not read; if
    // the ioctl fails, nothing counts as pending.
    return ioctl(slave_, FIONREAD, &pending) == 0 ? pending : 0;
}

} // namespace panelsim

namespace panelsim {

bool PanelLine::DriverAttached() const {
    int exclusive = 0;
    // TIOCGEXCL reports whether TIOCEXCL is set on the terminal; if the ioctl fails, the line
    // counts as free.
    return ioctl(slave_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

} // namespace panelsim
