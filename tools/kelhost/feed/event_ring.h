// The host's side of the driver's event ring: the memory, and taking entries out of it in
// order, with a Lost entry wherever the numbering steps over entries the ring had no room for.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kelhost/feed/feed_entry.h"
#include "kelnf.h"

namespace kelhost {

class EventRing {
  public:
    // `entries`: a power of two from 2 to KEL_EVENT_RING_MOST_ENTRIES.
    explicit EventRing(uint32_t entries);

    KelEventRing *ring() { return reinterpret_cast<KelEventRing *>(memory_.get()); }

    // Every entry written since the last call, oldest first, appended to `out`. Safe beside the
    // receive thread: it reads `written` with acquire and gives the slots back with release.
    void Take(std::vector<FeedEntry> &out);

    // Once detached (or the receive thread gone): a Lost entry for records lost after the last
    // entry written, which no later entry's number will show.
    void TakeTrailingLoss(std::vector<FeedEntry> &out);

    // Gives the memory up without freeing it: a receive thread that never ended may still
    // write to it.
    void Abandon() { static_cast<void>(memory_.release()); }

  private:
    std::unique_ptr<uint64_t[]> memory_; // zeroed, 8-byte aligned
    uint64_t nextSequence_ = 1;          // the number the next entry should carry
};

} // namespace kelhost
