// A pseudo-terminal pair for tests: the driver opens the slave by name, the test plays the
// panel on the master.
//
// On Windows (under wine) a program cannot make a pseudo-terminal itself. There the line is
// one of the pairs that the test's launcher links before the program starts (socat between two
// pseudo-terminals) and maps as COM ports in the wine prefix: the driver opens one end by its
// COM name, the test plays the panel on the other. KELNF_WINE_LINES lists them as
// "COM11:COM21;COM12:COM22", driver's end first.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/eventually.h"
#ifndef _WIN32
#include <termios.h>
#endif

namespace kelnf::test {

class PseudoTerminal {
  public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    // The slave as a port name ("pts/7", or "COM11" on Windows) and as a path ("/dev/pts/7",
    // "\\.\COM11").
    const std::string &portName() const { return portName_; }
    const std::string &path() const { return path_; }

    // The panel's side: bytes sent towards the driver, and bytes the driver sent.
    void Send(const std::string &bytes);
    // Whatever the driver sent until `expected` bytes have come or `limit` has passed.
    std::string Receive(std::size_t expected, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Everything the driver sent so far, waiting at most a short while for the first byte.
    std::string Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(50));

    // Bytes sent towards the driver that it has not read yet. On Windows the test opens the
    // driver's end a second time to ask, which only wine allows while the driver holds it: -1
    // where the system refuses.
    int PendingTowardsDriver() const;
    // Waits until at least `count` bytes sent towards the driver wait there unread; false if
    // they do not within the tests' patience.
    bool AwaitPendingTowardsDriver(int count) const;

#ifndef _WIN32
    // The slave's line settings, as the kernel holds them.
    termios SlaveAttributes() const;
    // Whether the line is marked for exclusive use (TIOCEXCL).
    bool Exclusive() const;

    // Hangs the line up, as an unplugged adapter does.
    void CloseMaster();
    // Stops (or lets go) what the driver writes, as flow control holding a UART off does: its
    // writes then move nothing until the line is let go.
    void HoldOutput(bool held);
#endif

  private:
#ifdef _WIN32
    int line_ = -1;         // which of the launcher's pairs
    void *panel_ = nullptr; // the panel's end, open for the test's life
#else
    int master_ = -1;
    int slave_ = -1; // held so the line stays up between the driver's opens
#endif
    std::string portName_;
    std::string path_;
};

inline bool PseudoTerminal::AwaitPendingTowardsDriver(int count) const {
    return Eventually([&] { return PendingTowardsDriver() >= count; });
}

std::string Bytes(std::initializer_list<uint8_t> bytes);

} // namespace kelnf::test
