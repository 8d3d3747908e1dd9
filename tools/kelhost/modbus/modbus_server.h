// The status image on Modbus TCP: a listening socket, a thread that accepts, and a thread per
// client, so a slow or broken client holds only its own thread. Each client's requests are
// framed here by their MBAP header and checked (modbus_request.h); libmodbus builds the
// answers. Reads are answered from the image last published; writes go through `TagWriter`,
// which sends them to the driver and returns its result. See modbus_register_map.h for where
// everything sits.
//
// No client keeps a slot it does not use: a client that takes no answer for `sendTimeout`, or
// sends no complete request for `idleLimit` (silent, trickling or rare), is closed; one peer
// address holds at most `maxClientsPerPeer` slots; and with every slot taken a new client
// takes the slot of the one idle longest.
#pragma once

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

#include "kelhost/modbus/modbus_commands.h"
#include "kelhost/modbus/modbus_endpoint.h"
#include "kelhost/modbus/modbus_frame.h"
#include "kelhost/modbus/modbus_register_map.h"
#include "kelhost/modbus/modbus_request.h"

namespace kelhost {

struct ModbusServerSettings {
    std::string address = "127.0.0.1"; // IPv4; 0.0.0.0 for every interface
    int port = 1502;                   // 0: one the system picks (see boundPort)
    // Of "acknowledge", "silence", "reset": the commands writes may send. Empty: every write
    // function is refused with illegal function (see ParseCommandList).
    std::set<std::string> allowedCommands;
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
// (0 done).
using TagWriter =
    std::function<int32_t(const std::string &address, uint16_t value, const std::string &source)>;
// A line for the operator: a client came, went, was refused or made room. Called on the
// server's threads, never while the server holds a lock.
using ServerNotice = std::function<void(const std::string &text)>;

class ModbusServer {
  public:
    ModbusServer(ModbusServerSettings settings, TagWriter writer, ServerNotice notice);
    ~ModbusServer(); // stops
    ModbusServer(const ModbusServer &) = delete;
    ModbusServer &operator=(const ModbusServer &) = delete;

    // Binds and listens; clients wait in the backlog until Start. False with `error` set.
    bool Listen(std::string &error);
    // What Listen bound: "0.0.0.0" or the address named, and the port (the system's pick for 0).
    const std::string &boundAddress() const { return boundAddress_; }
    int boundPort() const { return boundPort_; }
    // Accepts and serves clients until Stop.
    void Start();
    // What reads answer from now on. A copy under a short lock.
    void Publish(const ServedImage &served);
    // Closes every connection and the listening socket, and waits for the threads.
    void Stop();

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
    // False when the answer could not be sent.
    bool Answer(modbus_t *context, int fd, const Frame &request, int length, const RequestPlan &plan,
                modbus_mapping_t *mapping, const std::string &source);
    void ReapFinished();

    ModbusServerSettings settings_;
    TagWriter writer_;
    ServerNotice notice_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::string boundAddress_;
    int boundPort_ = 0;
    std::thread acceptor_;

    std::mutex imageLock_;
    InputRegisters registers_{};

    std::mutex connectionsLock_;
    std::list<std::unique_ptr<Connection>> connections_;
};

} // namespace kelhost
