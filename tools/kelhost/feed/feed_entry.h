// One entry of a panel's event feed as kelhost's outputs see it: what the panel sent, in its
// own words, and what the driver did with it. Made from the driver's ring by the feed reader;
// never the driver's record itself.
#pragma once

#include <cstdint>
#include <string>

namespace kelhost {

struct FeedEntry {
    enum class Kind {
        Record,  // a complete record, interpreted into the image
        Variant, // a record with the variant mark: read, not interpreted
        Cut,     // a record whose bytes stopped for the read timeout: dropped by the driver
        Lost     // records the ring had no room for: `lost` of them, numbered from `sequence`
    };
    Kind kind = Kind::Record;
    uint64_t sequence = 0; // the feed's number; for Lost, the first number missing
    uint64_t lost = 0;     // Lost only
    std::string time;      // UTC, "2026-12-12T16:00:00.123Z": when the frame's last byte came
    // "alarm 045 Stair 2 level 3", "system reset", "a record cut after 52 of 85 bytes",
    // "4 records lost: the host fell behind": the line an operator reads.
    std::string text;
    std::string record;   // the record's bytes as received, in UTF-8, trailing blanks dropped
    std::string address;  // "045" or "T05" when the record named a word in the image, else ""
    uint16_t before = 0;  // that word before the record's change
    uint16_t after = 0;   // and right after it
    bool cleared = false; // "ALL SYSTEMS NORMAL" cleared the image
    bool reset = false;   // "SYSTEM RESET" set R
    uint32_t recordBytes = 0; // bytes of the record that came (85, fewer for a cut)
    // A Cut or Lost that stands for a run of its kind (FeedCoalescer): how many entries it
    // merged (1: itself alone) and the last number it covers (0: only its own).
    uint64_t merged = 1;
    uint64_t lastSequence = 0;
    // A record that named a word: the label the panel gives it ("Stair 2 level 3"), or "".
    std::string label{};
};

} // namespace kelhost
