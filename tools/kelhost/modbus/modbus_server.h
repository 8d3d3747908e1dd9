// The status image on Modbus TCP, through libmodbus: a listening socket, a thread that accepts,
// and a thread per client with its own libmodbus context, so a slow or broken client holds only
// its own thread. Reads are answered from the image last published; writes go through
// `TagWriter`, which sends them to the driver and returns its result. See
// modbus_register_map.h for where everything sits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <modbus/modbus.h>

#include "kelhost/modbus/modbus_register_map.h"
#include "kelhost/modbus/modbus_request.h"

namespace kelhost {

struct ModbusServerSettings {
    std::string address = "127.0.0.1"; // IPv4; 0.0.0.0 for every interface
    int port = 1502;                    // 0: one the system picks (see boundPort)
    bool readOnly = false;              // every write function answers illegal function
    int maxClients = 16;                // one more is closed as soon as it connects
    // A client that sends nothing for this long is closed, so idle connections do not keep
    // the slots; libmodbus's half-second limit between a frame's bytes ends a frame cut short.
    std::chrono::seconds idleLimit{120};
};

// "!A" and 1 for an acknowledge; `source` is "modbus 127.0.0.1:40112". Called on the client's
// thread; returns the driver's result (0 done).
using TagWriter = std::function<int32_t(const std::string &address, uint16_t value, const std::string &source)>;
// A line for the operator: a client came or went. Called on the server's threads.
using ServerNotice = std::function<void(const std::string &text)>;

class ModbusServer {
  public:
    ModbusServer(ModbusServerSettings settings, TagWriter writer, ServerNotice notice);
    ~ModbusServer(); // stops
    ModbusServer(const ModbusServer &) = delete;
    ModbusServer &operator=(const ModbusServer &) = delete;

    // Binds and listens; clients wait in the backlog until Start. False with `error` set.
    bool Listen(std::string &error);
    int boundPort() const { return boundPort_; }
    // Accepts and serves clients until Stop.
    void Start();
    // What reads answer from now on.
    void Publish(const ServedImage &served);
    // Closes every connection and the listening socket, and waits for the threads.
    void Stop();

  private:
    struct Connection {
        std::thread thread;
        int fd = -1; // -1 once its thread has closed it
        std::string peer;
        std::atomic<bool> finished{false};
    };

    void AcceptClients();
    void ServeClient(Connection &connection);
    // False when the answer could not be sent.
    bool Answer(modbus_t *context, const uint8_t *request, int length, const RequestPlan &plan,
                modbus_mapping_t *mapping, const std::string &source);
    void ReapFinished();

    ModbusServerSettings settings_;
    TagWriter writer_;
    ServerNotice notice_;
    modbus_t *listenContext_ = nullptr;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    int boundPort_ = 0;
    std::thread acceptor_;

    std::mutex imageLock_;
    InputRegisters registers_{};

    std::mutex connectionsLock_;
    std::list<std::unique_ptr<Connection>> connections_;
};

// "127.0.0.1:1502" into its parts; false if it is not an IPv4 address and a port 0-65535.
bool ParseModbusEndpoint(const std::string &text, std::string &address, int &port);

} // namespace kelhost
