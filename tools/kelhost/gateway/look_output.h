// What every output of serve is to the look loop: something that takes a look and returns at
// once, having only queued it (its own I/O runs on its own thread). An output sees the panel
// model, never the driver.
#pragma once

#include <chrono>
#include <vector>

#include "kelhost/gateway/panel_look.h"

namespace kelhost {

class LookOutput {
  public:
    virtual ~LookOutput() = default;
    // Takes one look; returns at once.
    virtual void Take(const PanelLook &look) = 0;
    // One look at each panel of a site, made in one round: by default each in turn. An output
    // that writes in batches keeps a round together (the journal commits it in one transaction).
    virtual void TakeRound(const std::vector<PanelLook> &looks) {
        for (const PanelLook &look : looks)
            Take(look);
    }
    // False when the output's own thread has work waiting and has made no progress for `limit`:
    // it hangs, and the service manager is to stop hearing that serve is well.
    virtual bool Alive(std::chrono::steady_clock::duration limit) {
        (void)limit;
        return true;
    }
    // serve ends, the panels' last round taken: what the output still holds goes out, within a
    // bound of the output's own, so a reader, a disk or a broker that takes nothing cannot hold
    // the end for long. Nothing is taken after it.
    virtual void End() {}
};

} // namespace kelhost
