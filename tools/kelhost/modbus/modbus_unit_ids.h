// The unit ids a Modbus TCP request can select a panel by, as a gateway serves them: 0 is
// broadcast and 248-255 are reserved.
#pragma once

namespace kelhost {

constexpr int kFirstUnitId = 1;
constexpr int kLastUnitId = 247;

} // namespace kelhost
