// The words for a feed entry: what the panel said, as an operator reads it.
#pragma once

#include <cstdint>
#include <string>

#include "kelhost/feed/feed_entry.h"
#include "kelnf.h"

namespace kelhost {

// The record's positions 1 to 85 (fewer for a cut) in UTF-8, control bytes shown as \xNN and
// trailing blanks dropped.
std::string RecordBytesText(const uint8_t *record, uint32_t bytes);

// The label the panel gives the point (positions 20 to 44), trimmed; "" if blank.
std::string RecordLabel(const uint8_t *record);

// The operator's line for a driver entry: "alarm 045 Stair 2 level 3", "trouble T05 Charger",
// "system reset", "all systems normal", "a variant record (not interpreted)", "a record cut
// after 52 of 85 bytes". A record of no known keyword reads as "record: " and its text.
std::string EntryText(const KelEvent &event);

// "4 records lost: the host fell behind" (one record: "1 record lost: ...").
std::string LostText(uint64_t lost);

// The whole entry, with the time given as UTC text.
FeedEntry MakeFeedEntry(const KelEvent &event, const std::string &utcTime);
FeedEntry MakeLostEntry(uint64_t firstMissing, uint64_t lost, const std::string &utcTime);

} // namespace kelhost
