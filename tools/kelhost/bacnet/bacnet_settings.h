// Where and how serve presents a site on BACnet/IP: the gateway as a device of its own and a
// router to a virtual network on which each panel is a device, read from a site's [bacnet]
// table and each panel's bacnet_instance and bacnet_points.
#pragma once

#include <bitset>
#include <string>

#include "kelnf.h"

namespace kelhost {

// A device instance: 0 to 4194302 (4194303 is the wildcard of Who-Is and never a device's).
constexpr int kBacnetMostInstance = 4194302;
constexpr int kBacnetPort = 47808; // 0xBAC0

struct BacnetSettings {
    bool enabled = false; // a [bacnet] table is in the file
    std::string listen = "0.0.0.0:47808";
    std::string address = "0.0.0.0"; // listen, taken apart
    int port = kBacnetPort;
    int deviceInstance = -1; // the gateway's own device; required
    int network = 0;         // the panels' virtual network, 1 to 65534; required
    std::string broadcast = "255.255.255.255"; // where I-Am goes
    // Foreign-device registration with a BBMD across subnets: its address ("" for none) and the
    // registration's time to live, renewed before it lapses.
    std::string bbmd;
    std::string bbmdAddress;
    int bbmdPort = kBacnetPort;
    int bbmdTtlSeconds = 600;

    bool operator==(const BacnetSettings &) const = default;
};

// One panel on BACnet: its device instance and the words it shows as objects.
struct BacnetPanel {
    int instance = -1; // -1: none given
    int line = 0;      // where bacnet_instance is given
    std::bitset<KEL_POINT_COUNT> points = std::bitset<KEL_POINT_COUNT>().set();
    std::bitset<KEL_TROUBLE_COUNT> troubles = std::bitset<KEL_TROUBLE_COUNT>().set();

    bool operator==(const BacnetPanel &) const = default;
};

} // namespace kelhost
