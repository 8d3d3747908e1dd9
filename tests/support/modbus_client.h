// libmodbus's own client on the loopback, as a SCADA master uses serve: one connection, a unit
// id per request, a generous answer limit. It shares no code with serve.
#pragma once

#include <modbus/modbus.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/eventually.h"

namespace kelnf::test {

class ModbusClient {
  public:
    // Connects at once to 127.0.0.1:`port`; requests go to unit 1 until a call names another.
    explicit ModbusClient(int port, std::chrono::seconds answerLimit = std::chrono::seconds(10));
    ~ModbusClient();
    ModbusClient(const ModbusClient &) = delete;
    ModbusClient &operator=(const ModbusClient &) = delete;

    bool connected() const { return connected_; }
    // For requests of a test's own; what the last call named stays the unit.
    modbus_t *get() { return context_; }
    // The client's end as the server names it: "127.0.0.1:40112".
    std::string name() const;

    // One input register of `unit`, or -1 - errno.
    int Input(int unit, int address);
    // One holding register of `unit`, or -1 - errno.
    int Holding(int unit, int address);
    // Coil ON at `unit`: 0, or errno (EMBXILADD, EMBXSBUSY, ...).
    int Command(int unit, int coil);
    // Until the input register reads `expected`; false after `limit`.
    bool InputBecomes(int unit, int address, int expected, std::chrono::milliseconds limit = kPatience);

  private:
    modbus_t *context_;
    bool connected_ = false;
};

// errno after a refused request, as libmodbus reports the exception; 0 if it was served.
template <typename Call> int Refusal(Call call) { return call() == -1 ? errno : 0; }

} // namespace kelnf::test
