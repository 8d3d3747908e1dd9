// Status images on Modbus TCP: a listening socket, a thread that accepts, and a thread per
// client, so a slow or broken client holds only its own thread. Each client's requests are
// framed here by their MBAP header and checked (modbus_request.h); libmodbus builds the
// answers. Reads are answered from the image last published; writes go through `TagWriter`,
// which sends them to the driver and returns its result. See modbus_register_map.h for where
// everything sits.
//
// A server serves units (AddUnit), each a panel with its own image, commands and writer, and
// answers as a gateway does: the request's unit id, 1 to 247, selects the panel, and
//   - a unit id that names no unit (0, 248-255 included) is refused with exception 10, gateway
//     path unavailable, whatever the request;
//   - a write that would reach the driver of a unit whose link is down (the last image published
//     for it says so) is refused with exception 11, gateway target device failed to respond,
//     once the request has passed every other check; reads go on from its last image, whose
//     link register shows the link down.
// A server for one panel alone (`everyUnitId`, serve --port) answers every unit id, 0 to 255,
// from its one unit, and sends its writes to the driver whatever the link, as it always has.
//
// No client keeps a slot it does not use: a client that takes no answer for `sendTimeout`, or
// sends no complete request for `idleLimit` (silent, trickling or rare), is closed; one peer
// address holds at most `maxClientsPerPeer` slots; and with every slot taken a new client
// takes the slot of the one idle longest.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <modbus/modbus.h>

#include "kelhost/gateway/busy_watch.h"
#include "kelhost/modbus/modbus_commands.h"
#include "kelhost/modbus/modbus_endpoint.h"
#include "kelhost/modbus/modbus_frame.h"
#include "kelhost/modbus/modbus_register_map.h"
#include "kelhost/modbus/modbus_request.h"
#include "kelhost/modbus/modbus_unit_ids.h"
#include "kelhost/modbus/modbus_write_rate.h"

namespace kelhost {

struct ModbusServerSettings {
    std::string address = "127.0.0.1"; // IPv4; 0.0.0.0 for every interface
    int port = 1502;                   // 0: one the system picks (see boundPort)
    // One panel alone: the one unit added answers every unit id, 0 to 255, and its writes reach
    // its writer whatever its link.
    bool everyUnitId = false;
    int maxClients = 16;
    // Clients from one IP address; one more is closed as soon as it connects.
    int maxClientsPerPeer = 4;
    // No complete request for this long closes a client, whatever it sends meanwhile.
    std::chrono::milliseconds idleLimit{60000};
    // Once a frame has begun, its next byte must come within this.
    std::chrono::milliseconds byteTimeout{500};
    // An answer the client does not take within this closes it.
    std::chrono::milliseconds sendTimeout{2000};
    // Writes per client: `writeBurst` at once, `writesPerSecond` in the long run (0: no limit);
    // one over is refused with server busy and counted.
    double writesPerSecond = 5;
    int writeBurst = 5;
};

// "!A" and 1 for an acknowledge; `source` is "modbus 127.0.0.1:40112". Called on the client's
// thread; may take a while (a command waits for the driver); returns the driver's result
// (0 done), or kCommandOverPace for a command the panel's pace refused (answered busy).
using TagWriter =
    std::function<int32_t(const std::string &address, uint16_t value, const std::string &source)>;
// A line for the operator: a client came, went, was refused or made room. Called on the
// server's threads, never while the server holds a lock.
using ServerNotice = std::function<void(const std::string &text)>;
// A write the server refused before it reached the panel (a command not allowed, a wrong value
// or address, a unit whose link is down or that is not served), on the client's thread: the unit
// id, the client, what it asked ("coil 1 (reset) ON"), the tag address and value it would have
// written (empty and 0 for none) and why. Writes over the client's rate are only counted.
using WriteRefused = std::function<void(uint8_t unitId, const std::string &source, const std::string &what,
                                        const std::string &address, uint16_t value, const std::string &why)>;


class ModbusServer {
  public:
    // Units are added with AddUnit; until one is, every request is refused with exception 10.
    ModbusServer(ModbusServerSettings settings, ServerNotice notice);
    ~ModbusServer(); // stops
    ModbusServer(const ModbusServer &) = delete;
    ModbusServer &operator=(const ModbusServer &) = delete;

    // Binds and listens; clients wait in the backlog until Start. False with `error` set.
    bool Listen(std::string &error);
    // What Listen bound: "0.0.0.0" or the address named, and the port (the system's pick for 0).
    const std::string &boundAddress() const { return boundAddress_; }
    int boundPort() const { return boundPort_; }
    // Serves `unitId` (1-247) as a panel of its own: reads answer from the image published for
    // it (all zero, with the link down, until the first), and writes may send `allowedCommands`
    // (of "acknowledge", "silence", "reset"; none: every write function is refused with illegal
    // function) through `writer`. Before Start, on the thread that starts it. False for a unit
    // id outside 1-247 or taken already (with `everyUnitId`, any after the first), or after Start.
    bool AddUnit(uint8_t unitId, std::set<std::string> allowedCommands, TagWriter writer);
    // While serving, as a site's file is read again: `unitId` is served as a new panel from now
    // on (its image all zero, with the link down, until the first Publish), or no longer served.
    // A request already under way finishes with the unit it began with. False for a unit id
    // outside 1-247.
    // `registers`, when given, are what reads answer until the first Publish (a unit that moves to
    // another id, or whose commands change, goes on showing its image).
    bool ReplaceUnit(uint8_t unitId, std::set<std::string> allowedCommands, TagWriter writer,
                     const InputRegisters *registers = nullptr);
    // What reads of `unitId` answer now; false if it is not served.
    bool UnitRegisters(uint8_t unitId, InputRegisters &registers) const;
    // Told of each write refused (see WriteRefused); before Start.
    void OnWriteRefused(WriteRefused refused) { writeRefused_ = std::move(refused); }
    bool RemoveUnit(uint8_t unitId);
    // Accepts and serves clients until Stop.
    void Start();
    // What reads of the unit `unitId` answer from now on; false if it is not served. A copy
    // under a short lock that only this unit's readers share.
    bool Publish(uint8_t unitId, const ServedImage &served);
    // Closes every connection and the listening socket, and waits for the threads.
    void Stop();
    // False once the accepting thread has been busy (not waiting for a client) for `limit`:
    // new clients would wait in vain. A slow client holds only its own thread and is not asked.
    bool Alive(std::chrono::steady_clock::duration limit) const { return acceptorBusy_.Alive(limit); }

  private:
    using Clock = std::chrono::steady_clock;

    struct Connection {
        std::thread thread;
        int fd = -1;             // -1 once its thread has closed it; changed under connectionsLock_
        std::string peer;        // "127.0.0.1:40112"
        std::string peerAddress; // "127.0.0.1"
        // Its connect, or the last request's arrival: the idle limit counts from
        // here, and the client idle longest makes room.
        std::atomic<Clock::rep> lastActive{0};
        // Under connectionsLock_: set when the server ends the connection (to make room, or on
        // Stop), which then no longer holds a slot; `ending` is the close line's tail.
        bool endedByServer = false;
        std::string ending;
        std::atomic<bool> finished{false};
    };

    void AcceptClients();
    // Takes `fd` on, making room if every slot is taken, or closes it; tells the operator.
    void Admit(int fd, const std::string &peer, const std::string &peerAddress);
    void ServeClient(Connection &connection);
    void ReapFinished();

    // One panel as the clients see it. A unit replaced or removed while serving is kept until the
    // server ends, so a client thread that looked it up (without a lock) may go on using it; a
    // site's file is read again rarely, and a unit is a few kilobytes.
    struct Unit {
        std::set<std::string> allowedCommands;
        TagWriter writer;
        std::mutex imageLock; // held for a copy, never for I/O or a write
        InputRegisters registers{};
    };

    // The unit a request's unit id selects, or null.
    Unit *UnitFor(uint8_t unitId) const { return byUnitId_[unitId].load(std::memory_order_acquire); }
    Unit *NewUnit(std::set<std::string> allowedCommands, TagWriter writer);
    // What the client's request asks of `unit` (null: no unit has that id).
    RequestPlan PlanFor(const Frame &request, int length, Unit *unit) const;
    bool LinkUp(Unit &unit);
    // A refused write told through writeRefused_, at `rate`; past it, counted in `notTold`.
    void TellRefusedWrite(const Frame &request, int length, const std::string &source, int exception,
                          WriteRate &rate, long &notTold);
    // False when the answer could not be sent. `unit` is null only for a refusal.
    bool Answer(modbus_t *context, int fd, const Frame &request, int length, const RequestPlan &plan,
                Unit *unit, modbus_mapping_t *mapping, const std::string &source);

    ModbusServerSettings settings_;
    ServerNotice notice_;
    WriteRefused writeRefused_;
    bool started_ = false;
    std::mutex unitsLock_; // for units_ alone: lookups go through byUnitId_
    std::vector<std::unique_ptr<Unit>> units_;
    // Every entry points at the one unit with `everyUnitId`.
    std::array<std::atomic<Unit *>, 256> byUnitId_{};
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::string boundAddress_;
    int boundPort_ = 0;
    std::thread acceptor_;
    BusyWatch acceptorBusy_; // the accepting thread between two waits for clients

    std::mutex connectionsLock_;
    std::list<std::unique_ptr<Connection>> connections_;
};

} // namespace kelhost
