// The whole status image read through the driver, a word at a time, as a host reads it: the
// one place where a look meets the driver. What the look becomes (ImageSnapshot) knows nothing
// of the driver.
#pragma once

#include "kelhost/channel/driver_channel.h"
#include "kelhost/model/image_snapshot.h"

namespace kelhost {

// Reads every point, trouble entry, !G and !R. False if the driver refused a read.
bool TakeSnapshot(DriverChannel &channel, ImageSnapshot &snapshot);

} // namespace kelhost
