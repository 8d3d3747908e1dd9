/*
 * The panel's side of a test line on a POSIX system. openpty makes the pair, and the slave's name
 * becomes the path the driver opens. The test reads and writes the master, which is made
 * non-blocking so that Send and Receive wait through poll under their own deadlines. The slave
 * descriptor stays open for the object's life, and every query about the slave (settings,
 * exclusive mark, unread input, held output) goes through it. CloseMaster hangs the line up early
 * and leaves -1 behind, so the destructor skips the master.
 */
#include "support/pseudo_terminal.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kelnf::test {

PseudoTerminal::PseudoTerminal() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    path_ = name;
    // Strips "/dev/", so "/dev/pts/7" gives the port name "pts/7".
    portName_ = path_.substr(std::string("/dev/").size());
    // With the master non-blocking, a full or empty master makes write and read fail with EAGAIN
    // instead of stalling the test.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal() {
    if (master_ >= 0)
        close(master_);
    close(slave_);
}

void PseudoTerminal::Send(const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t put = write(master_, bytes.data() + sent, bytes.size() - sent);
        if (put > 0) {
            sent += static_cast<std::size_t>(put);
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
            throw std::runtime_error("write to the master failed");
        } else {
            // Reached on EAGAIN, EINTR or a zero-byte write: waits up to 100 ms for room, then
            // tries again. Send returns only when every byte is written, and throws on any other
            // write error.
            pollfd fd = {master_, POLLOUT, 0};
            poll(&fd, 1, 100);
        }
    }
}

std::string PseudoTerminal::Receive(std::size_t expected, std::chrono::milliseconds limit) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < expected) {
        // The time left is worked out again each round so the whole call stays within `limit`:
        // with 5000 ms and 1200 ms already gone, poll waits at most 3800 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fd = {master_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the loop then ends on the time
        // check above.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[256];
        ssize_t n = read(master_, buffer, sizeof buffer);
        // End of file or a hard error stops early. The caller gets whatever came so far, possibly
        // fewer than `expected` bytes, and must check the size.
        if (n > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return got;
}

std::string PseudoTerminal::Drain(std::chrono::milliseconds quiet) {
    std::string got;
    for (;;) {
        pollfd fd = {master_, POLLIN, 0};
        // Each chunk read starts a fresh wait of `quiet`, so Drain returns once `quiet` passes
        // with nothing new.
        if (poll(&fd, 1, static_cast<int>(quiet.count())) <= 0)
            return got;
        char buffer[256];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0)
            return got;
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

termios PseudoTerminal::SlaveAttributes() const {
    termios attributes{};
    if (tcgetattr(slave_, &attributes) != 0)
        throw std::runtime_error("tcgetattr on the slave failed");
    return attributes;
}

bool PseudoTerminal::Exclusive() const {
    int exclusive = 0;
    // Where the ioctl is carried, it reports the mark directly.
    if (ioctl(slave_, TIOCGEXCL, &exclusive) == 0)
        return exclusive != 0;
    if (errno != ENOSYS && errno != ENOTTY && errno != EINVAL)
        throw std::runtime_error("TIOCGEXCL on the slave failed");
    // A user-mode emulator (qemu for the 32-bit build) does not carry the query; the driver
    // takes the line's advisory lock together with the mark, so a held lock tells the same.
    int probe = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0)
        throw std::runtime_error("cannot open the slave to probe its lock");
    // flock fails while another descriptor holds the exclusive lock. If the probe got the lock
    // itself, closing the probe releases it.
    const bool held = flock(probe, LOCK_EX | LOCK_NB) != 0;
    close(probe);
    return held;
}

int PseudoTerminal::PendingTowardsDriver() const {
    int waiting = 0;
    // FIONREAD on the slave counts input the slave's reader has not taken, which is what the test
    // sent. The result is not checked, so a failed ioctl reports 0.
    ioctl(slave_, FIONREAD, &waiting);
    return waiting;
}

void PseudoTerminal::HoldOutput(bool held) { tcflow(slave_, held ? TCOOFF : TCOON); }

void PseudoTerminal::CloseMaster() {
    if (master_ >= 0)
        close(master_);
    // -1 lets the destructor, and a second call, skip the closed master.
    master_ = -1;
}

// Each byte is pushed as a char, so 0x00 and values above 0x7F survive inside the string.
std::string Bytes(std::initializer_list<uint8_t> bytes) {
    std::string text;
    for (uint8_t byte : bytes)
        text.push_back(static_cast<char>(byte));
    return text;
}

} // namespace kelnf::test
