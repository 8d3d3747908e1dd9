/*
 * Runs the gateway's BACnet application on its own thread, with a UDP socket and a self-pipe that
 * other threads write to so the thread wakes at once. The look loop and a site reload only put
 * items in the bounded queue and wake the thread. Each turn of Loop waits in poll until a
 * datagram, a wake or the application's next deadline. It then applies the queued items, answers a
 * bounded batch of datagrams and lets the application tick, sending whatever each step produced.
 * Bind must succeed before Start, and End must join the thread before the descriptors are closed.
 */
#include "kelhost/bacnet/bacnet_output.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kelhost/model/clock_text.h"

namespace kelhost {

using bacnet::Clock;

// The objects are built and given their panels inside a lambda, so the application receives them
// already filled before any I-Am is sent.
BacnetOutput::BacnetOutput(const BacnetSettings &settings, const std::string &siteName, const Panels &panels,
                           bacnet::CommandHook command, std::function<void(const std::string &)> print)
    : settings_(settings),
      application_(
          [&] {
              bacnet::BacnetObjects objects(settings, siteName);
              objects.SetPanels(panels);
              return objects;
          }(),
          std::move(command), print),
      print_(std::move(print)) {}

// The thread is stopped first so it is no longer polling or sending on the descriptors that are
// closed next.
BacnetOutput::~BacnetOutput() {
    End();
    for (int fd : {socket_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

bool BacnetOutput::Bind(std::string &error) {
    // Both the socket and the pipe are non-blocking, so the loop's recvfrom and pipe-draining
    // reads stop at -1 instead of hanging.
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket_ < 0 || pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
        error = std::string("bacnet: cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Needed for datagrams to a broadcast address, such as the I-Am sent from Start.
    setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(settings_.port));
    inet_pton(AF_INET, settings_.address.c_str(), &address.sin_addr);
    if (bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        error = "bacnet: cannot listen on " + settings_.listen + ": " + std::strerror(errno);
        return false;
    }
    socklen_t length = sizeof address;
    // When the configured port is 0 the kernel picks one, and this reads back which port that was.
    getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length);
    boundPort_ = ntohs(address.sin_port);
    return true;
}

void BacnetOutput::Start() {
    // Does nothing before a successful Bind, and does nothing on a second call.
    if (socket_ < 0 || thread_.joinable())
        return;
    thread_ = std::thread([this] { Loop(); });
}

void BacnetOutput::Wake() {
    const char byte = 1;
    // A full pipe already wakes the thread: the byte is not needed then.
    [[maybe_unused]] const ssize_t written = write(wake_[1], &byte, 1);
}

void BacnetOutput::SetPanels(const Panels &panels) {
    queue_.Put(Item{{}, "", panels});
    Wake();
}

void BacnetOutput::TakeRound(const std::vector<PanelLook> &looks) {
    queue_.Put(Item{looks, UtcClockText(), std::nullopt});
    Wake();
}

void BacnetOutput::End() {
    if (!thread_.joinable())
        return;
    queue_.Close();
    // The queue is closed before stop_ is set and the wake is written, so the thread sees all
    // three after it leaves poll.
    stop_ = true;
    Wake();
    thread_.join();
}

void BacnetOutput::Send(std::vector<bacnet::Outgoing> &out) {
    for (const bacnet::Outgoing &datagram : out) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr.s_addr, datagram.to.octets.data(), 4);
        // The six octets are the IPv4 address and then the port, high octet first; 47808 is
        // 0xBAC0, stored as BA C0.
        to.sin_port = htons(static_cast<uint16_t>(datagram.to.octets[4] << 8 | datagram.to.octets[5]));
        if (sendto(socket_, datagram.datagram.data(), datagram.datagram.size(), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
            ++sendFailures_; // UDP: a datagram the network would not take is lost as one on the wire is
    }
    // Cleared so the caller can reuse the same vector for the next step's datagrams.
    out.clear();
}

void BacnetOutput::Loop() {
    std::vector<bacnet::Outgoing> out;
    application_.Start(Clock::now(), out);
    Send(out);
    std::vector<uint8_t> datagram(bacnet::kLargestDatagram + 4 + 1);
    while (!stop_) {
        const Clock::time_point now = Clock::now();
        // Capped at 500 ms so stop_ is checked at least that often. duration_cast truncates, so
        // the +1 keeps poll from waking just short of the deadline: 2.7 ms left gives 2, and 3 ms
        // are passed.
        const auto wait = std::clamp<Clock::duration>(application_.NextDeadline() - now, Clock::duration::zero(),
                                                      std::chrono::milliseconds(500));
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        poll(fds, 2, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1);
        // The turn's work is bracketed by the watch that Alive consults.
        watch_.Enter();
        char drain[64];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
        // The rounds of looks first: a request is answered from the latest the thread was given.
        uint64_t missed = 0;
        std::vector<Item> items = queue_.TakeAll(std::chrono::milliseconds(0), missed);
        if (missed > 0 && print_)
            print_("bacnet: fell " + std::to_string(missed) + " round" + (missed == 1 ? "" : "s") +
                   " of looks behind; the objects show the next as it is");
        for (Item &item : items) {
            // A reload item carries panels and no looks, so the reload takes effect in its place
            // among the rounds.
            if (item.panels)
                application_.SetPanels(*item.panels);
            else
                application_.Apply(item.looks, item.time, Clock::now(), out);
            Send(out);
        }
        // Then datagrams, a bounded number a turn, so the rounds of looks are never starved.
        for (int taken = 0; taken < 256; ++taken) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t size = recvfrom(socket_, datagram.data(), datagram.size(), 0,
                                          reinterpret_cast<sockaddr *>(&from), &length);
            // On the non-blocking socket this also ends the batch once no datagram is left.
            if (size < 0)
                break;
            const bacnet::MacAddress sender = bacnet::BipAddress(from.sin_addr.s_addr, ntohs(from.sin_port));
            application_.Receive(sender, datagram.data(), static_cast<std::size_t>(size), Clock::now(), out);
            Send(out);
        }
        // Runs after the datagrams on every turn, including one that poll ended by timeout.
        application_.Tick(Clock::now(), out);
        Send(out);
        watch_.Leave();
    }
}

} // namespace kelhost
