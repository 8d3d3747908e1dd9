// Where the Modbus server listens, as the operator writes it: "127.0.0.1:1502".
#pragma once

#include <string>

namespace kelhost {

// True for a dotted-quad IPv4 address a server can listen on: 0.0.0.0 (every interface, asked
// for plainly) or a unicast address. 0.x.x.x other than 0.0.0.0 (read as "any" by the socket
// layer), multicast 224.0.0.0/4 and 240.0.0.0/4 with 255.255.255.255 would bind yet serve
// nothing, or not what was named.
bool IsListenableAddress(const std::string &address);

// "127.0.0.1:1502" into address and port; false unless the address passes IsListenableAddress
// and the port is digits only (no sign), 0-65535 (0: one the system picks).
bool ParseModbusEndpoint(const std::string &text, std::string &address, int &port);

// "" for a text ParseModbusEndpoint takes, or why not, naming the text.
std::string CheckModbusEndpoint(const std::string &text);

} // namespace kelhost
