#include "panel/event_feed.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "kelnf_line.h"
#include "platform/monotonic_clock.h"
#include "platform/thread.h"

namespace kelnf {
namespace {

// The attachment's two fields are shared by the host's threads and the receive thread. The
// writer marks itself writing before it loads the ring, and the host replaces the ring before
// it looks at the mark; with both in one total order, a writer that loaded the old ring is
// seen writing, and one that was not yet writing loads the new one.
std::atomic_ref<KelEventRing *> RingField(DriverInstance &instance) {
    return std::atomic_ref<KelEventRing *>(instance.feed.ring);
}
std::atomic_ref<uint32_t> WritingField(DriverInstance &instance) {
    return std::atomic_ref<uint32_t>(instance.feed.writing);
}

// Makes the ring's next entry: fill(entry) writes its content when there is room; when the
// ring is full the entry's number is skipped and counted as lost. No lock, no system call:
// the host reads `written` with acquire and gives slots back through `taken` with release.
// The slot comes from the mask kept at attach, so a host that changes the ring's count or
// counters afterwards still never makes the writer leave the ring.
template <typename Fill> void Publish(DriverInstance &instance, Fill fill) {
    WritingField(instance).store(1, std::memory_order_seq_cst);
    KelEventRing *ring = RingField(instance).load(std::memory_order_seq_cst);
    if (ring != nullptr) {
        const uint64_t sequence = ++ring->sequence;
        const uint32_t written = std::atomic_ref<uint32_t>(ring->written).load(std::memory_order_relaxed);
        const uint32_t taken = std::atomic_ref<uint32_t>(ring->taken).load(std::memory_order_acquire);
        const uint32_t slotMask = instance.feed.slotMask;
        if (written - taken > slotMask) {
            std::atomic_ref<uint32_t> lost(ring->lost);
            lost.store(lost.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        } else {
            KelEvent &entry = KEL_EVENT_RING_ENTRIES(ring)[written & slotMask];
            std::memset(&entry, 0, sizeof entry);
            entry.sequence = sequence;
            entry.time = platform::MonotonicMicroseconds();
            fill(entry);
            std::atomic_ref<uint32_t>(ring->written).store(written + 1, std::memory_order_release);
        }
    }
    WritingField(instance).store(0, std::memory_order_release);
}

bool IsPowerOfTwo(uint32_t count) { return count != 0 && (count & (count - 1)) == 0; }

} // namespace

void ResetEventFeed(DriverInstance &instance) {
    RingField(instance).store(nullptr, std::memory_order_seq_cst);
    WritingField(instance).store(0, std::memory_order_seq_cst);
}

bool IsUsableEventRing(const KelEventRing *ring) {
    // The alignment first: a misaligned header is not read through its type at all.
    if (reinterpret_cast<std::uintptr_t>(ring) % 8 != 0)
        return false;
    return ring->entryBytes == sizeof(KelEvent) && ring->entryCount >= 2 &&
           ring->entryCount <= KEL_EVENT_RING_MOST_ENTRIES && IsPowerOfTwo(ring->entryCount);
}

void ReplaceEventRing(DriverInstance &instance, KelEventRing *ring) {
    // Detached first, so no writer ever pairs the old ring with the new ring's mask.
    RingField(instance).store(nullptr, std::memory_order_seq_cst);
    // A write in progress takes a few microseconds and never waits on anything: no I/O, no
    // lock. The receive thread is not stopped meanwhile.
    while (WritingField(instance).load(std::memory_order_seq_cst) != 0)
        platform::SleepMilliseconds(1);
    if (ring == nullptr)
        return;
    instance.feed.slotMask = ring->entryCount - 1;
    RingField(instance).store(ring, std::memory_order_seq_cst);
}

void FeedRecord(DriverInstance &instance, const uint8_t *frame, const RecordEffect &effect) {
    Publish(instance, [&](KelEvent &entry) {
        entry.kind = KEL_EVENT_RECORD;
        entry.effect = effect.effect;
        entry.wordType = effect.wordType;
        entry.index = effect.index;
        entry.before = effect.before;
        entry.after = effect.after;
        entry.recordBytes = KEL_RECORD_BYTES;
        std::memcpy(entry.record, frame + 1, KEL_RECORD_BYTES);
    });
}

void FeedVariant(DriverInstance &instance, const uint8_t *frame, const uint8_t *trailer, uint32_t trailerBytes) {
    Publish(instance, [&](KelEvent &entry) {
        entry.kind = KEL_EVENT_VARIANT;
        entry.recordBytes = KEL_RECORD_BYTES;
        std::memcpy(entry.record, frame + 1, KEL_RECORD_BYTES);
        entry.trailerBytes = static_cast<uint8_t>(trailerBytes);
        std::memcpy(entry.trailer, trailer, trailerBytes);
    });
}

void FeedCutRecord(DriverInstance &instance, const uint8_t *frame, uint32_t recordBytes) {
    Publish(instance, [&](KelEvent &entry) {
        entry.kind = KEL_EVENT_CUT;
        entry.recordBytes = static_cast<uint8_t>(recordBytes);
        std::memcpy(entry.record, frame + 1, recordBytes);
    });
}

} // namespace kelnf
