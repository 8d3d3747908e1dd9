/*
 * Runs the Modbus TCP server's sockets and threads: Listen binds the socket and makes the wake
 * pipe, Start launches the accepting thread, and Stop ends everything. Units are kept for the
 * server's whole life in units_ and found without a lock through the byUnitId_ pointer table. The
 * accepting thread admits or refuses each client, gives each admitted one its own thread, and
 * joins the threads that have finished. Stop wakes the acceptor through the pipe, joins it, and
 * then shuts down and joins every client thread. Connections are changed only under
 * connectionsLock_, and notices are sent only after that lock is released.
 */
#include "kelhost/modbus/modbus_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelhost {
namespace {

std::string AddressText(const in_addr &address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The interface whose broadcast address `address` is, or "": such an address binds, yet a
// client can never connect to it.
std::string BroadcastInterface(const in_addr &address) {
    ifaddrs *interfaces = nullptr;
    // If the interface list cannot be read, the result is "", so the address goes on to bind as
    // though no interface broadcasts on it.
    if (getifaddrs(&interfaces) != 0)
        return "";
    std::string name;
    // The loop stops at the first interface whose IPv4 broadcast address matches.
    for (const ifaddrs *at = interfaces; at != nullptr && name.empty(); at = at->ifa_next)
        if ((at->ifa_flags & IFF_BROADCAST) != 0 && at->ifa_broadaddr != nullptr &&
            at->ifa_broadaddr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in *>(at->ifa_broadaddr)->sin_addr.s_addr == address.s_addr)
            name = at->ifa_name;
    // The name was copied into a std::string first, because ifa_name points into the list freed
    // here.
    freeifaddrs(interfaces);
    return name;
}

} // namespace

ModbusServer::ModbusServer(ModbusServerSettings settings, ServerNotice notice)
    : settings_(std::move(settings)), notice_(std::move(notice)) {}

ModbusServer::~ModbusServer() { Stop(); }

bool ModbusServer::Listen(std::string &error) {
    const std::string endpoint = settings_.address + ":" + std::to_string(settings_.port);
    const std::string cannot = "cannot listen for Modbus TCP on " + endpoint + ": ";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(settings_.port));
    // Port 70000, for example, is refused here, so the truncated value htons put in sin_port above
    // is never bound.
    if (settings_.port < 0 || settings_.port > 65535 || !IsListenableAddress(settings_.address) ||
        inet_pton(AF_INET, settings_.address.c_str(), &address.sin_addr) != 1) {
        error = cannot + "not 0.0.0.0 or a unicast IPv4 address and a port 0-65535";
        return false;
    }
    // A match such as x.x.x.255 on a /24 interface would bind but could never take a connection,
    // so it is refused and the interface is named.
    const std::string interface = BroadcastInterface(address.sin_addr);
    if (!interface.empty()) {
        error = cannot + "the broadcast address of " + interface;
        return false;
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // SO_REUSEADDR: a restart need not wait for the last run's connections to time out.
    if (listenFd_ < 0 || setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listenFd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(listenFd_, settings_.maxClients) != 0) {
        error = cannot + std::strerror(errno);
        return false;
    }
    // getsockname reports the port the system chose when settings_.port is 0, and ServeClient
    // builds each libmodbus context from boundAddress_ and boundPort_.
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (getsockname(listenFd_, reinterpret_cast<sockaddr *>(&bound), &size) != 0) {
        error = cannot + std::strerror(errno);
        return false;
    }
    boundAddress_ = AddressText(bound.sin_addr);
    boundPort_ = ntohs(bound.sin_port);
    // Stop writes to wakeFds_[1] and AcceptClients polls wakeFds_[0]. If the pipe fails, listenFd_
    // stays open until Stop closes it.
    if (pipe2(wakeFds_, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    return true;
}

ModbusServer::Unit *ModbusServer::NewUnit(std::set<std::string> allowedCommands, TagWriter writer) {
    // units_ only grows, so a pointer returned here stays valid until the server is destroyed,
    // even after the unit is replaced or removed.
    auto unit = std::make_unique<Unit>();
    unit->allowedCommands = std::move(allowedCommands);
    unit->writer = std::move(writer);
    std::lock_guard<std::mutex> hold(unitsLock_);
    units_.push_back(std::move(unit));
    return units_.back().get();
}

bool ModbusServer::AddUnit(uint8_t unitId, std::set<std::string> allowedCommands, TagWriter writer) {
    // With everyUnitId the first unit fills every entry, so any second AddUnit finds its id taken.
    if (started_ || UnitFor(unitId) != nullptr)
        return false;
    return ReplaceUnit(unitId, std::move(allowedCommands), std::move(writer));
}

bool ModbusServer::ReplaceUnit(uint8_t unitId, std::set<std::string> allowedCommands, TagWriter writer,
                               const InputRegisters *registers) {
    if (unitId < kFirstUnitId || unitId > kLastUnitId)
        return false;
    Unit *unit = NewUnit(std::move(allowedCommands), std::move(writer));
    // The copy happens before the release store below, so a thread that acquires the pointer also
    // sees these registers.
    if (registers != nullptr)
        unit->registers = *registers; // no reader has it yet
    if (settings_.everyUnitId) {
        // Every one of the 256 entries, 0 and 248-255 included, gets the unit, whatever unitId was
        // given.
        for (std::atomic<Unit *> &entry : byUnitId_)
            entry.store(unit, std::memory_order_release);
        return true;
    }
    byUnitId_[unitId].store(unit, std::memory_order_release);
    return true;
}

bool ModbusServer::UnitRegisters(uint8_t unitId, InputRegisters &registers) const {
    Unit *unit = UnitFor(unitId);
    if (unit == nullptr)
        return false;
    // The lock keeps a Publish on another thread from changing the registers halfway through this
    // copy.
    std::lock_guard<std::mutex> hold(unit->imageLock);
    registers = unit->registers;
    return true;
}

bool ModbusServer::RemoveUnit(uint8_t unitId) {
    if (unitId < kFirstUnitId || unitId > kLastUnitId)
        return false;
    if (settings_.everyUnitId) {
        // With everyUnitId, removing any id clears all 256 entries. The Unit itself stays in
        // units_.
        for (std::atomic<Unit *> &entry : byUnitId_)
            entry.store(nullptr, std::memory_order_release);
        return true;
    }
    byUnitId_[unitId].store(nullptr, std::memory_order_release);
    return true;
}

void ModbusServer::Start() {
    // started_ is set even when no thread starts, so a later AddUnit is still refused.
    started_ = true;
    // The acceptor starts only once, and only after Listen has opened both the socket and the
    // pipe.
    if (listenFd_ >= 0 && wakeFds_[0] >= 0 && !acceptor_.joinable())
        acceptor_ = std::thread([this] { AcceptClients(); });
}

bool ModbusServer::Publish(uint8_t unitId, const ServedImage &served) {
    Unit *unit = UnitFor(unitId);
    if (unit == nullptr)
        return false;
    // The image is laid out before the lock is taken, so the lock is held for the copy alone.
    InputRegisters registers = LayOutInputRegisters(served);
    std::lock_guard<std::mutex> hold(unit->imageLock);
    unit->registers = registers;
    return true;
}

void ModbusServer::Stop() {
    if (wakeFds_[1] >= 0) {
        char wake = 1;
        // Any readable byte ends the acceptor's poll, so a failed write is ignored.
        static_cast<void>(write(wakeFds_[1], &wake, 1));
    }
    // The acceptor is joined first, so Admit cannot add a connection after the swap below.
    if (acceptor_.joinable())
        acceptor_.join();
    std::list<std::unique_ptr<Connection>> ending;
    {
        std::lock_guard<std::mutex> hold(connectionsLock_);
        for (auto &connection : connections_)
            if (connection->fd >= 0) {
                // A connection already closed to make room keeps that reason in its close line.
                if (!connection->endedByServer) {
                    connection->endedByServer = true;
                    connection->ending = " closed: the server stops";
                }
                // shutdown rather than close: the client thread closes its own fd under the lock
                // and sets it to -1.
                shutdown(connection->fd, SHUT_RDWR); // ends a wait in receive or send
            }
        // The threads are joined after the lock is released, because ServeClient takes
        // connectionsLock_ as it ends.
        ending.swap(connections_);
    }
    for (auto &connection : ending)
        connection->thread.join();
    for (int *fd : {&listenFd_, &wakeFds_[0], &wakeFds_[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void ModbusServer::ReapFinished() {
    std::list<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard<std::mutex> hold(connectionsLock_);
        for (auto it = connections_.begin(); it != connections_.end();)
            if ((*it)->finished) {
                ended.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
    }
    for (auto &connection : ended)
        connection->thread.join();
}

void ModbusServer::AcceptClients() {
    for (;;) {
        pollfd waits[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // acceptorBusy_ counts only the time between waits, which is what Alive measures.
        acceptorBusy_.Leave();
        // A second's sleep at most, so finished clients' threads are joined now and then.
        const int ready = poll(waits, 2, 1000);
        acceptorBusy_.Enter();
        ReapFinished();
        // On EINTR the turn is just repeated. Any other poll failure ends the acceptor.
        if (ready < 0 && errno != EINTR)
            return;
        // Any event on the wake pipe, a hangup included, ends the loop.
        if (waits[1].revents != 0)
            return;
        if (ready <= 0 || (waits[0].revents & POLLIN) == 0)
            continue;
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr *>(&from), &size, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const std::string peerAddress = AddressText(from.sin_addr);
        // The peer is shown with its port, but peerAddress has none, so the per-peer count covers
        // every port from one host.
        const std::string peer = peerAddress + ":" + std::to_string(ntohs(from.sin_port));
        Admit(fd, peer, peerAddress);
    }
}

void ModbusServer::Admit(int fd, const std::string &peer, const std::string &peerAddress) {
    std::string refusal;
    Connection *admitted = nullptr;
    {
        std::lock_guard<std::mutex> hold(connectionsLock_);
        int open = 0, fromPeer = 0;
        Connection *idlest = nullptr;
        for (const auto &connection : connections_) {
            // A connection the server is already ending still occupies the list, but it is not
            // counted against either limit.
            if (connection->fd < 0 || connection->endedByServer)
                continue; // its thread is ending: it holds no slot
            ++open;
            fromPeer += connection->peerAddress == peerAddress;
            if (idlest == nullptr || connection->lastActive < idlest->lastActive)
                idlest = connection.get();
        }
        const Clock::time_point now = Clock::now();
        // This check comes first. With maxClientsPerPeer 4 and four open from one address, a fifth
        // is refused even if other slots are free.
        if (fromPeer >= settings_.maxClientsPerPeer) {
            refusal = std::to_string(fromPeer) + " clients from " + peerAddress + " are connected already";
        } else if (open >= settings_.maxClients && idlest == nullptr) {
            refusal = "no client slots";
        } else {
            // Here idlest is the connection with the oldest lastActive. If it was last active 90 s
            // ago, its close line ends with "idle 90 s".
            if (open >= settings_.maxClients) {
                // The client idle longest gives its slot up; its thread says so as it closes.
                const auto idle = std::chrono::duration_cast<std::chrono::seconds>(
                    now - Clock::time_point(Clock::duration(idlest->lastActive.load())));
                idlest->endedByServer = true;
                idlest->ending =
                    " closed to make room for " + peer + ": idle " + std::to_string(idle.count()) + " s";
                shutdown(idlest->fd, SHUT_RDWR);
            }
            auto connection = std::make_unique<Connection>();
            connection->fd = fd;
            connection->peer = peer;
            connection->peerAddress = peerAddress;
            // Stamping the connect time starts the idle limit from here and keeps the newcomer
            // from being the next one pushed out.
            connection->lastActive = now.time_since_epoch().count();
            admitted = connection.get();
            connections_.push_back(std::move(connection));
        }
    }
    if (admitted == nullptr) {
        // The refused socket is closed and reported after the lock is released.
        close(fd);
        notice_("modbus: refused " + peer + ": " + refusal);
        return;
    }
    // The connect line comes before the thread starts, so before its close line. Only this
    // thread, and Stop once this thread has ended, touch `thread`.
    notice_("modbus: " + peer + " connected");
    // The pointer stays valid because connections_ holds it through a unique_ptr until Stop or
    // ReapFinished joins this thread.
    admitted->thread = std::thread([this, admitted] { ServeClient(*admitted); });
}

} // namespace kelhost
