// Which instances have a receive thread running, kept by the driver itself: a host owes the
// driver nothing in a new instance block but a null port, so the mark cannot live in the block.
#pragma once

#include "instance/driver_instance.h"

namespace kelnf {

// Instances that may have a receive thread at once, in the whole process.
constexpr int kMostRunningReceiveThreads = 256;

// Takes the instance's mark before a start changes anything. False if the instance's thread
// still runs, or if every place is taken.
bool ClaimReceiveThread(const DriverInstance &instance);

// Gives the mark back: the start that took it returns without a thread, or the thread is about
// to remove its client, after which the host may start the instance again or free it.
void ReleaseReceiveThread(const DriverInstance &instance);

} // namespace kelnf
