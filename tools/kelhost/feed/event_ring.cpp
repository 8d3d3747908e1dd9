/*
 * Holds zeroed memory laid out as the driver's KelEventRing and drains it. The writer advances
 * `written`. Take reads slots from `taken` up to `written`, turns each into a FeedEntry with a
 * wall-clock time, and hands the slots back by storing `taken`. nextSequence_ holds the feed
 * number expected next, so a jump in event numbers becomes a Lost entry ahead of the event after
 * the gap. TakeTrailingLoss covers a gap at the end by using the header's sequence.
 */
#include "kelhost/feed/event_ring.h"

#include <atomic>
#include <chrono>

#include "kelhost/model/clock_text.h"
#include "kelhost/feed/record_text.h"

namespace kelhost {
namespace {

// The wall-clock time of a stamp on the driver's monotonic clock, which is this process's
// steady clock.
std::chrono::system_clock::time_point WallTimeOf(uint64_t stampMicroseconds) {
    // The age is how long before the steady clock's now the stamp lies. Subtracting it from the
    // system clock's now gives the wall time; a stamp 2 s old gives system now minus 2 s.
    const auto steadyNow = std::chrono::steady_clock::now().time_since_epoch();
    const auto age = std::chrono::duration_cast<std::chrono::microseconds>(steadyNow) -
                     std::chrono::microseconds(stampMicroseconds);
    return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
}

} // namespace

EventRing::EventRing(uint32_t entries) {
    const std::size_t bytes = KEL_EVENT_RING_BYTES(entries);
    // The byte count is rounded up to whole 8-byte words, so 100 bytes take 13 words (104 bytes).
    memory_ = std::make_unique<uint64_t[]>((bytes + 7) / 8); // value-initialised: zeroed
    ring()->entryCount = entries;
    ring()->entryBytes = sizeof(KelEvent);
}

void EventRing::Take(std::vector<FeedEntry> &out) {
    if (!memory_)
        return;
    KelEventRing *header = ring();
    const uint32_t written = std::atomic_ref<uint32_t>(header->written).load(std::memory_order_acquire);
    uint32_t taken = header->taken;
    const KelEvent *entries = KEL_EVENT_RING_ENTRIES(header);
    for (; taken != written; ++taken) {
        // Masking with entryCount - 1 maps the free-running counters onto slots, which needs
        // entryCount to be a power of two. `taken != written` stays correct when the unsigned
        // counters wrap.
        const KelEvent &event = entries[taken & (header->entryCount - 1)];
        const std::string time = UtcClockText(WallTimeOf(event.time));
        // Example: with nextSequence_ at 10 and the event at 14, a Lost of 4 from #10 goes out
        // first, covering 10 to 13.
        if (event.sequence > nextSequence_)
            out.push_back(MakeLostEntry(nextSequence_, event.sequence - nextSequence_, time));
        out.push_back(MakeFeedEntry(event, time));
        nextSequence_ = event.sequence + 1;
    }
    std::atomic_ref<uint32_t>(header->taken).store(taken, std::memory_order_release);
}

void EventRing::TakeTrailingLoss(std::vector<FeedEntry> &out) {
    Take(out);
    if (!memory_)
        return;
    const uint64_t last = ring()->sequence;
    // `sequence` in the header is taken as the last number given out. If it is at least
    // nextSequence_, those numbers never reached the ring: with next 21 and last 23, 3 are lost
    // from #21.
    if (last >= nextSequence_) {
        out.push_back(MakeLostEntry(nextSequence_, last - nextSequence_ + 1, UtcClockText()));
        nextSequence_ = last + 1;
    }
}

} // namespace kelhost
