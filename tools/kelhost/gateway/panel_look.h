// One look at a panel, as every output of serve receives it: the panel model, never the
// driver. The look loop makes one per period and hands it to each output's own queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelhost/feed/feed_entry.h"
#include "kelhost/model/image_snapshot.h"

namespace kelhost {

// A word as serve last knew it: its value, the text of the last record that named it, and when
// the panel last confirmed it (UTC, the journal's form).
struct KnownWord {
    uint16_t value = 0;
    std::string text;
    std::string time;
};
// Words by address ("045", "T05").
using KnownWords = std::map<std::string, KnownWord>;

struct PanelLook {
    std::string port; // the panel's port as the user named it
    std::string name;  // the panel's name in a site's file; empty for serve --port
    ImageSnapshot before; // the last look, with a host's own write of !R already in it
    ImageSnapshot after;
    // Words served from before serve (or the panel's line) started, not yet confirmed by the
    // panel: their values are in `after` (and their bits in G), as they were last confirmed.
    // Null when there are none. Shared, not copied: it changes only as words are confirmed.
    std::shared_ptr<const KnownWords> restored;
    uint8_t activity = 0; // !C as this look read it
    bool linkOk = true;   // the watchdog's view of the link
    bool portOpen = true; // false: the panel's channel is not running (its port not opened yet)
    // With the panel's event feed attached, every entry since the last look, in order: each
    // record the panel sent (an alarm set and cleared between two looks is two entries), each
    // record cut on the line, each gap. `changes` is then empty: every change the panel makes
    // comes with a record, and the host's own writes are command lines.
    bool fed = false;
    std::vector<FeedEntry> records;
    std::vector<std::string> changes;     // without the feed: a line per word or register that changed
    std::vector<std::string> linkNotices; // the watchdog's lines: silent, restored, reopened
    std::vector<std::string> logLines;    // the driver's log lines since the last look
};

} // namespace kelhost
