/*
 * Validates the operator's "address:port" text for the Modbus listener. ParseModbusEndpoint splits
 * at the last colon, checks the address with IsListenableAddress and the port by hand, and fills
 * its outputs only when both pass. CheckModbusEndpoint turns the result into a message or an empty
 * string.
 */
#include "kelhost/modbus/modbus_endpoint.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>

namespace kelhost {

bool IsListenableAddress(const std::string &address) {
    in_addr parsed{};
    // inet_pton takes four decimal numbers only, no leading zeros: no "127.1", no "0x7f.0.0.1".
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return false;
    const uint32_t host = ntohl(parsed.s_addr);
    const uint32_t first = host >> 24;
    if (first == 0)
        return host == 0;
    return first < 224; // 224-239 multicast, 240-255 reserved and the broadcast address
}

bool ParseModbusEndpoint(const std::string &text, std::string &address, int &port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    const std::string host = text.substr(0, colon), digits = text.substr(colon + 1);
    // At most five digits keeps `number` at or below 99999 in the loop, so it cannot overflow
    // before the 65535 check.
    if (!IsListenableAddress(host) || digits.empty() || digits.size() > 5)
        return false;
    int number = 0;
    for (char digit : digits) {
        if (digit < '0' || digit > '9')
            return false;
        number = number * 10 + (digit - '0');
    }
    if (number > 65535)
        return false;
    address = host;
    port = number;
    return true;
}

std::string CheckModbusEndpoint(const std::string &text) {
    std::string address;
    int port = 0;
    return ParseModbusEndpoint(text, address, port)
               ? ""
               : "\"" + text + "\" is not an IPv4 address and a port, as 127.0.0.1:1502";
}

} // namespace kelhost
