// The Modbus server as an output of serve: each look becomes what reads answer from. Publish
// only copies the registers under a lock that client threads hold for a copy, never for I/O.
#pragma once

#include "kelhost/gateway/look_output.h"
#include "kelhost/modbus/modbus_server.h"

namespace kelhost {

class ModbusLook : public LookOutput {
  public:
    explicit ModbusLook(ModbusServer &server) : server_(server) {}
    void Take(const PanelLook &look) override { server_.Publish({look.after, look.activity, look.linkOk}); }

  private:
    ModbusServer &server_;
};

} // namespace kelhost
