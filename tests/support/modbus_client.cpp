/*
 * Wraps one libmodbus TCP context, opened in the constructor and freed in the destructor. Each
 * read or write first sets the unit on that shared context, so the unit named last stays in effect
 * for requests made through get().
 */
#include "support/modbus_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kelnf::test {

ModbusClient::ModbusClient(int port, std::chrono::seconds answerLimit)
    : context_(modbus_new_tcp("127.0.0.1", port)) {
    // Whole seconds only; the microsecond part is 0.
    modbus_set_response_timeout(context_, static_cast<uint32_t>(answerLimit.count()), 0);
    modbus_set_slave(context_, 1);
    connected_ = modbus_connect(context_) == 0;
}

ModbusClient::~ModbusClient() {
    modbus_close(context_);
    modbus_free(context_);
}

std::string ModbusClient::name() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(modbus_get_socket(context_), reinterpret_cast<sockaddr *>(&local), &size);
    return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
}

int ModbusClient::Input(int unit, int address) {
    modbus_set_slave(context_, unit);
    uint16_t value = 0;
    // A served value is 0 to 65535, and any failure gives -1 or less, even with errno 0, so
    // callers can tell the two apart by sign.
    return modbus_read_input_registers(context_, address, 1, &value) == 1 ? value : -1 - errno;
}

int ModbusClient::Holding(int unit, int address) {
    modbus_set_slave(context_, unit);
    uint16_t value = 0;
    return modbus_read_registers(context_, address, 1, &value) == 1 ? value : -1 - errno;
}

int ModbusClient::Command(int unit, int coil) {
    modbus_set_slave(context_, unit);
    return modbus_write_bit(context_, coil, 1) == 1 ? 0 : errno;
}

bool ModbusClient::InputBecomes(int unit, int address, int expected, std::chrono::milliseconds limit) {
    // Polls every 10 ms.
    return Eventually([&] { return Input(unit, address) == expected; }, limit, std::chrono::milliseconds(10));
}

} // namespace kelnf::test
