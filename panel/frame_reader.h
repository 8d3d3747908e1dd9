// The inbound framing: what the receive thread does with each frame the panel sends.
#pragma once

#include "instance/driver_instance.h"

namespace kelnf {

// Reads one frame from the instance's port: its first byte, and whatever that byte says
// follows. A poll sets C and is answered; an event record is interpreted into the image, except
// the variant, whose four more bytes are read and dropped; any other byte is dropped on its own.
// Nothing is kept between frames, so a frame cut short is dropped and the search goes on with
// the next byte. Every read takes the port afresh from the instance: the host may close or
// replace it at any time.
void ReceiveFrame(DriverInstance &instance);

} // namespace kelnf
