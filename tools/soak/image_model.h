// What the status image must hold after a run of panel events, kept apart from the driver: the
// soak compares the driver's image with it at every quiet moment.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "kelnf.h"

namespace soak {

// One panel event as the simulator's scenario line names it ("alarm 123 monitor", "trouble
// T05", "reset", "normal"), and its effect on the model.
struct PanelEvent {
    std::string verb;  // alarm, ack-alarm, clear-alarm, clear-ack-alarm, trouble, ...
    std::string where; // "123" or "T05"; empty for reset and normal
    std::string kind;  // monitor, control or another word; empty for the simulator's default
    std::string ScenarioLine() const;
};

class ImageModel {
  public:
    void Apply(const PanelEvent &event);
    void ResetWritten() { reset_ = 1; } // the host wrote 1 to !R

    uint16_t Point(int index) const { return points_[static_cast<std::size_t>(index)]; }
    uint16_t Trouble(int index) const { return troubles_[static_cast<std::size_t>(index)]; }
    uint8_t Reset() const { return reset_; }
    // G as the driver must compute it from the words.
    uint8_t Summary() const;

  private:
    std::array<uint16_t, KEL_POINT_COUNT> points_{};
    std::array<uint16_t, KEL_TROUBLE_COUNT> troubles_{};
    uint8_t reset_ = 0;
};

} // namespace soak
