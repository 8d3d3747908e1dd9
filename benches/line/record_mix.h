// What the simulated panel sends in a line benchmark: event records, each changing one word
// of the image in a way a host can see, with runs of stray bytes between them.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace linebench {

// One record and what a host sees once the driver has read it.
struct PlannedRecord {
    std::string strayBefore; // stray bytes sent just before the record
    std::string frame;       // the escape byte and the 85-byte record
    std::string address;     // "123" or "T05": the word the record changes
    uint16_t expected = 0;   // the word once the record is read
    std::string scenarioLine;
};

// Stray bytes: anything but the poll and escape bytes, which would start a frame.
std::string StrayBytes(std::mt19937 &random, std::size_t count);

// `count` records on 1000 words in turn (points 000-899, trouble entries T00-T99): the first
// round sets a bit on each, the next clears it, and so on, so every record changes its word.
// The bit and the point's kind are drawn from the seed. Before each record come stray bytes,
// `strayShare` of the line's bytes on average (0 for none).
std::vector<PlannedRecord> PlanRecords(unsigned seed, std::size_t count, double strayShare);

} // namespace linebench
