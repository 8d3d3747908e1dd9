// The Modbus server as an output of serve: each look becomes what reads of its panel answer
// from. Publish only copies the registers under a lock that client threads hold for a copy,
// never for I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kelhost/gateway/look_output.h"
#include "kelhost/modbus/modbus_server.h"

namespace kelhost {

class ModbusOutput : public LookOutput {
  public:
    // The unit id a site's panel is served as, by its name; 0 for none.
    using UnitOf = std::function<int(const std::string &panelName)>;

    // Each look to the unit of the panel it names.
    ModbusOutput(ModbusServer &server, UnitOf unitOf) : server_(server), unitOf_(std::move(unitOf)) {}

    void Take(const PanelLook &look) override {
        const ServedImage served{look.after, look.activity, look.linkOk,
                                 static_cast<uint16_t>(look.restored ? look.restored->size() : 0)};
        const int unitId = unitOf_(look.name);
        if (unitId > 0)
            server_.Publish(static_cast<uint8_t>(unitId), served);
    }
    bool Alive(std::chrono::steady_clock::duration limit) override { return server_.Alive(limit); }

  private:
    ModbusServer &server_;
    UnitOf unitOf_;
};

} // namespace kelhost
