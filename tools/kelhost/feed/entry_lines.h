// A feed entry as a line: for monitor, the full-screen view's log, serve's printed output and
// MQTT's event text. Its number, what the panel said, and what it did to the image, in the
// words the image's own lines use.
#pragma once

#include <string>
#include <vector>

#include "kelhost/feed/feed_entry.h"

namespace kelhost {

// "#12 alarm 045 Stair 2 level 3 (045 set: monitor alarm)",
// "#13 alarm cleared 045 Stair 2 level 3 (045 cleared: monitor alarm)",
// "#14 all systems normal (image cleared)", "#15 system reset (!R set: reset seen)",
// "#16 a record cut after 52 of 85 bytes", "#17-20 4 records lost: the host fell behind".
std::string RecordLine(const FeedEntry &entry);
// What the entry did to the image, in those words: "045 set: monitor alarm", "image cleared",
// "!R set: reset seen"; "" for an entry that changed nothing.
std::string EntryEffect(const FeedEntry &entry);

} // namespace kelhost
