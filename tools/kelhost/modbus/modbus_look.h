// The Modbus server as an output of serve: each look becomes what reads of its panel answer
// from. Publish only copies the registers under a lock that client threads hold for a copy,
// never for I/O.
#pragma once

#include <cstdint>

#include "kelhost/gateway/look_output.h"
#include "kelhost/modbus/modbus_server.h"

namespace kelhost {

class ModbusLook : public LookOutput {
  public:
    // For a server of one panel: its panel, whatever unit id a client names.
    explicit ModbusLook(ModbusServer &server) : server_(server) {}
    // For a server of units: the unit `unitId`.
    ModbusLook(ModbusServer &server, uint8_t unitId) : server_(server), unitId_(unitId), oneUnit_(true) {}
    void Take(const PanelLook &look) override {
        const ServedImage served{look.after, look.activity, look.linkOk};
        if (oneUnit_)
            server_.Publish(unitId_, served);
        else
            server_.Publish(served);
    }

  private:
    ModbusServer &server_;
    uint8_t unitId_ = 0;
    bool oneUnit_ = false;
};

} // namespace kelhost
