// The inbound framing: what the receive thread does with each frame the panel sends.
#pragma once

#include "instance/driver_instance.h"

namespace kelnf {

// Reads one frame from the instance's port: its first byte, and whatever that byte says
// follows. A poll sets C and is answered; an event record is interpreted into the image, except
// the variant, whose four more bytes are read and dropped; any other byte is dropped on its own.
// Nothing is kept between frames, so a frame cut short is dropped and the search goes on with
// the next byte. Every record, variant and cut record also goes to the event feed, in order. Every read takes the port afresh from the instance: the host may close or
// replace it at any time. Returns the bytes taken from the line; 0 when not even the first
// byte came.
uint32_t ReceiveFrame(DriverInstance &instance);

// One pass of the receive thread: every frame that was already waiting when the pass began, so
// a burst or a noisy line is taken in one tick while the host's stop is still seen between
// passes. A frame whose first byte does not come (the port closed or went away) ends the pass.
void ReceiveWaitingFrames(DriverInstance &instance);

} // namespace kelnf
