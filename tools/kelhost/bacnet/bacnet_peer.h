// Who a datagram came from and where an answer goes: a B/IP address and port, and when the
// peer sits behind a BACnet router, its network and address there.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "kelhost/bacnet/bacnet_frame.h"

namespace kelhost::bacnet {

struct Peer {
    MacAddress bip; // 6 octets: the IPv4 address, then the UDP port, both in network order
    bool remote = false;
    uint16_t network = 0;
    MacAddress address;

    bool operator==(const Peer &) const = default;
    bool operator<(const Peer &other) const {
        return std::tie(bip.octets, remote, network, address.length, address.octets) <
               std::tie(other.bip.octets, other.remote, other.network, other.address.length, other.address.octets);
    }
};

inline MacAddress BipAddress(uint32_t ipNetworkOrder, uint16_t portHostOrder) {
    MacAddress mac;
    mac.length = 6;
    const auto *ip = reinterpret_cast<const uint8_t *>(&ipNetworkOrder);
    for (int at = 0; at < 4; ++at)
        mac.octets[static_cast<std::size_t>(at)] = ip[at];
    mac.octets[4] = static_cast<uint8_t>(portHostOrder >> 8);
    mac.octets[5] = static_cast<uint8_t>(portHostOrder);
    return mac;
}

// "192.168.1.10:47808", with " network 5 address 0a0b" for a peer behind a router.
inline std::string PeerText(const Peer &peer) {
    char text[64];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", peer.bip.octets[0], peer.bip.octets[1], peer.bip.octets[2],
                  peer.bip.octets[3], static_cast<unsigned>(peer.bip.octets[4] << 8 | peer.bip.octets[5]));
    std::string result = text;
    if (peer.remote) {
        result += " network " + std::to_string(peer.network) + " address ";
        for (std::size_t at = 0; at < peer.address.length; ++at) {
            std::snprintf(text, sizeof text, "%02x", peer.address.octets[at]);
            result += text;
        }
    }
    return result;
}

// A datagram to send to a B/IP address and port.
struct Outgoing {
    MacAddress to;
    std::vector<uint8_t> datagram;
};

} // namespace kelhost::bacnet
