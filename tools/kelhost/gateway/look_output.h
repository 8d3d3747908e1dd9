// What every output of serve is to the look loop: something that takes a look and returns at
// once, having only queued it (its own I/O runs on its own thread). An output sees the panel
// model, never the driver.
#pragma once

#include "kelhost/gateway/panel_look.h"

namespace kelhost {

class LookOutput {
  public:
    virtual ~LookOutput() = default;
    // Takes one look; returns at once.
    virtual void Take(const PanelLook &look) = 0;
};

} // namespace kelhost
