// The host's side of the event feed under the inbound fuzz target. It attaches rings through
// KelMain's operation 16 as a host does, takes entries as a host does (written loaded with
// acquire, taken stored with release), and keeps its own account of the entries the frames make:
// one for every record, variant and record cut short while a ring is attached. So every entry
// is checked against the bytes the line delivered, in order and exactly once unless counted
// lost, and a ring that was replaced or detached is filled with a pattern that must stay as it
// is for the rest of the input.
//
// The target plays the receive thread itself, one frame at a time, so the instance holds the
// receive-thread mark a start takes, without a thread: operation 16 then accepts a ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "fuzz/memory_line.h"
#include "instance/driver_instance.h"
#include "kelnf.h"
#include "kelnf_line.h"
#include "panel/event_feed.h"
#include "panel/running_receive_threads.h"

namespace kelnf::fuzz {

// Host calls (the byte after kHostCall): the low two bits say which.
//   0: take entries: bits 2-7 say how many at most, 0 for every one written.
//   1: detach: operation 16 with no ring.
//   2: attach a new ring of 2 << (bits 2-4) entries (2 to 256), in place of any attached.
//   3: offer a ring the driver must refuse (bits 2-3 say what is wrong with it).
enum HostCallKind : uint8_t { kTake = 0, kDetach = 1, kAttach = 2, kAttachUnusable = 3 };

// A ring's memory, allocated at exactly its size, so that a write past its end is caught
// under the address sanitizer. `offset` bytes come before the ring (a misaligned ring).
class RingMemory {
  public:
    RingMemory(std::size_t ringBytes, std::size_t offset)
        : bytes_(ringBytes + offset), offset_(offset), words_(new uint64_t[(bytes_ + 7) / 8]()) {}

    KelEventRing *Ring() const {
        return reinterpret_cast<KelEventRing *>(reinterpret_cast<uint8_t *>(words_.get()) + offset_);
    }
    uint8_t *Bytes() const { return reinterpret_cast<uint8_t *>(words_.get()); }
    std::size_t Size() const { return bytes_; }

  private:
    std::size_t bytes_;
    std::size_t offset_;
    std::unique_ptr<uint64_t[]> words_;
};

// A ring the driver must never write again: one it let go of, filled with kLetGoPattern, or
// one it refused, with a copy of what it held.
struct LetGoRing {
    RingMemory memory;
    std::vector<uint8_t> expected;
};

class FeedHost {
  public:
    static constexpr uint8_t kLetGoPattern = 0xA5;
    static constexpr std::size_t kMostLetGo = 8;

    // A fresh input: the instance has just been started (its feed reset). A ring is refused
    // until the instance holds the receive-thread mark; then one of `firstCount` entries is
    // attached (none for 0).
    void Begin(DriverInstance &instance, uint32_t firstCount) {
        instance_ = &instance;
        attached_.reset();
        letGo_.clear();
        queue_.clear();
        sequence_ = 0;
        lastTaken_ = 0;
        lastTime_ = 0;
        made_ = 0;
        accounted_ = 0;

        RingMemory early(KEL_EVENT_RING_BYTES(2), 0);
        Prepare(*early.Ring(), 2, 0);
        std::vector<uint8_t> copy(early.Bytes(), early.Bytes() + early.Size());
        FUZZ_REQUIRE(Call(early.Ring()) == KEL_RESULT_REFUSED);
        FUZZ_REQUIRE(std::memcmp(early.Bytes(), copy.data(), copy.size()) == 0);
        FUZZ_REQUIRE(Call(nullptr) == KEL_RESULT_DONE);

        FUZZ_REQUIRE(ClaimReceiveThread(instance));
        if (firstCount != 0)
            Attach(firstCount);
    }

    // The input is over: every entry written is taken, the ring detached, every ring let go
    // checked, and each entry made is accounted for as written or lost.
    void End() {
        if (attached_ != nullptr)
            Take(0);
        FUZZ_REQUIRE(queue_.empty());
        Detach();
        CheckLetGo();
        FUZZ_REQUIRE(accounted_ == made_);
        ReleaseReceiveThread(*instance_);
        letGo_.clear();
    }

    void HostCall(uint8_t call) {
        switch (call & 3) {
        case kTake:
            if (attached_ != nullptr)
                Take(call >> 2);
            break;
        case kDetach:
            Detach();
            break;
        case kAttach:
            Attach(2u << ((call >> 2) & 7));
            break;
        case kAttachUnusable:
            OfferUnusable((call >> 2) & 3, (call >> 4) & 3);
            break;
        }
        CheckLetGo();
    }

    // After each frame, with what the line delivered for it. Returns the entry the frame
    // wrote, for the target to check its effect against the image; null when the frame makes
    // no entry, no ring is attached, or the ring was full.
    const KelEvent *AfterFrame(const MemoryLine &line) {
        KelEvent expected{};
        const bool makes = ExpectedEntry(line, expected);
        if (attached_ == nullptr)
            return nullptr;
        KelEventRing &ring = *attached_->Ring();
        const KelEvent *made = nullptr;
        if (makes) {
            ++made_;
            expected.sequence = ++sequence_;
            KelEvent *entries = KEL_EVENT_RING_ENTRIES(&ring);
            if (written_ - taken_ < count_) {
                KelEvent &entry = entries[written_ & (count_ - 1)];
                // Not known here: the time, and a record's effect, which the target checks
                // against the image.
                expected.time = entry.time;
                if (expected.kind == KEL_EVENT_RECORD) {
                    expected.effect = entry.effect;
                    expected.wordType = entry.wordType;
                    expected.index = entry.index;
                    expected.before = entry.before;
                    expected.after = entry.after;
                }
                FUZZ_REQUIRE(std::memcmp(&entry, &expected, sizeof entry) == 0);
                FUZZ_REQUIRE(entry.time >= lastTime_);
                lastTime_ = entry.time;
                queue_.push_back(entry);
                ++written_;
                made = &entry;
            } else {
                // Full: the oldest entry not yet taken sits where the next one would go.
                ++lost_;
                FUZZ_REQUIRE(std::memcmp(&entries[taken_ & (count_ - 1)], &queue_.front(), sizeof(KelEvent)) == 0);
            }
        }
        CheckHeader(ring);
        return made;
    }

  private:
    int32_t Call(KelEventRing *ring) {
        DriverRequest request{};
        request.instance = instance_;
        request.operation = KEL_OP_ATTACH_EVENTS;
        request.args = ring;
        return KelMain(&request);
    }

    static void Prepare(KelEventRing &ring, uint32_t count, uint64_t sequence) {
        ring.entryCount = count;
        ring.entryBytes = sizeof(KelEvent);
        ring.sequence = sequence;
    }

    // The entry a frame makes, from the bytes the line delivered for it: the escape byte and
    // a whole record (a variant when it carries the mark, with the trailer bytes that came),
    // or the escape byte and fewer than a record's bytes (cut). Polls and stray bytes make none.
    static bool ExpectedEntry(const MemoryLine &line, KelEvent &entry) {
        const uint8_t *frame = line.Delivered();
        const std::size_t length = line.DeliveredCount();
        if (length == 0 || frame[0] != KEL_LINE_ESCAPE)
            return false;
        const std::size_t recordBytes = length - 1 < std::size_t{KEL_RECORD_BYTES} ? length - 1 : std::size_t{KEL_RECORD_BYTES};
        entry.recordBytes = static_cast<uint8_t>(recordBytes);
        std::memcpy(entry.record, frame + 1, recordBytes);
        if (recordBytes < KEL_RECORD_BYTES) {
            entry.kind = KEL_EVENT_CUT;
        } else if (frame[KEL_RECORD_VARIANT_AT] == KEL_RECORD_VARIANT_MARK) {
            entry.kind = KEL_EVENT_VARIANT;
            entry.trailerBytes = static_cast<uint8_t>(length - KEL_FRAME_BYTES);
            std::memcpy(entry.trailer, frame + KEL_FRAME_BYTES, entry.trailerBytes);
        } else {
            entry.kind = KEL_EVENT_RECORD;
        }
        return true;
    }

    void CheckHeader(const KelEventRing &ring) const {
        FUZZ_REQUIRE(ring.entryCount == count_ && ring.entryBytes == sizeof(KelEvent));
        FUZZ_REQUIRE(ring.written == written_ && ring.lost == lost_ && ring.taken == taken_);
        FUZZ_REQUIRE(ring.sequence == sequence_);
        FUZZ_REQUIRE(written_ - taken_ <= count_);
    }

    // Takes up to `most` entries (0: all written), each the one expected next, with a number
    // above every number taken before, from this ring or an earlier one.
    void Take(uint32_t most) {
        KelEventRing &ring = *attached_->Ring();
        const uint32_t written = std::atomic_ref<uint32_t>(ring.written).load(std::memory_order_acquire);
        FUZZ_REQUIRE(written == written_);
        const KelEvent *entries = KEL_EVENT_RING_ENTRIES(&ring);
        for (uint32_t n = 0; taken_ != written && (most == 0 || n < most); ++n, ++taken_) {
            const KelEvent &entry = entries[taken_ & (count_ - 1)];
            FUZZ_REQUIRE(!queue_.empty());
            FUZZ_REQUIRE(std::memcmp(&entry, &queue_.front(), sizeof entry) == 0);
            FUZZ_REQUIRE(entry.sequence > lastTaken_);
            lastTaken_ = entry.sequence;
            queue_.pop_front();
        }
        std::atomic_ref<uint32_t>(ring.taken).store(taken_, std::memory_order_release);
    }

    void Attach(uint32_t count) {
        auto memory = std::make_unique<RingMemory>(KEL_EVENT_RING_BYTES(count), 0);
        // Numbered on from the last number given, so numbers rise across rings too.
        Prepare(*memory->Ring(), count, sequence_);
        FUZZ_REQUIRE(Call(memory->Ring()) == KEL_RESULT_DONE);
        LetGo();
        attached_ = std::move(memory);
        count_ = count;
        written_ = lost_ = taken_ = 0;
        CheckHeader(*attached_->Ring());
    }

    void Detach() {
        FUZZ_REQUIRE(Call(nullptr) == KEL_RESULT_DONE);
        LetGo();
    }

    // The ring attached before is no longer written: its counters are final, what was not yet
    // taken is still there to take, and after that the host may reuse its memory at once.
    void LetGo() {
        if (attached_ == nullptr)
            return;
        CheckHeader(*attached_->Ring());
        Take(0);
        FUZZ_REQUIRE(queue_.empty());
        accounted_ += static_cast<uint64_t>(written_) + lost_;
        std::memset(attached_->Bytes(), kLetGoPattern, attached_->Size());
        std::vector<uint8_t> expected(attached_->Size(), kLetGoPattern);
        Keep(LetGoRing{std::move(*attached_), std::move(expected)});
        attached_.reset();
    }

    // A ring with one thing wrong: entries of another size, a count that is no power of two
    // from 2 up, one above the most, or the ring misaligned. Refused; nothing changes, in the
    // instance or the ring, and the attached ring goes on being written.
    void OfferUnusable(uint32_t what, uint32_t which) {
        constexpr uint32_t kBadCounts[] = {0, 1, 3, 6};
        uint32_t count = 4;
        std::size_t offset = 0;
        constexpr uint32_t kBadEntryBytes[] = {0, sizeof(KelEvent) - 8, sizeof(KelEvent) + 8, 64};
        uint32_t entryBytes = sizeof(KelEvent);
        switch (what) {
        case 0:
            entryBytes = kBadEntryBytes[which];
            break;
        case 1:
            count = kBadCounts[which];
            break;
        case 2:
            count = KEL_EVENT_RING_MOST_ENTRIES << 1; // memory for 4 only: never to be used
            break;
        default:
            offset = 4;
            break;
        }
        RingMemory memory(KEL_EVENT_RING_BYTES(4), offset);
        // Written byte by byte: the misaligned ring is no object of its type to write through.
        uint8_t *header = memory.Bytes() + offset;
        std::memcpy(header + offsetof(KelEventRing, entryCount), &count, sizeof count);
        std::memcpy(header + offsetof(KelEventRing, entryBytes), &entryBytes, sizeof entryBytes);
        std::memcpy(header + offsetof(KelEventRing, sequence), &sequence_, sizeof sequence_);
        std::vector<uint8_t> expected(memory.Bytes(), memory.Bytes() + memory.Size());
        std::vector<uint8_t> instance(sizeof(DriverInstance));
        std::memcpy(instance.data(), instance_, sizeof(DriverInstance));
        FUZZ_REQUIRE(Call(memory.Ring()) == KEL_RESULT_REFUSED);
        FUZZ_REQUIRE(std::memcmp(instance.data(), instance_, sizeof(DriverInstance)) == 0);
        Keep(LetGoRing{std::move(memory), std::move(expected)});
    }

    void Keep(LetGoRing ring) {
        if (letGo_.size() == kMostLetGo) {
            CheckLetGo();
            letGo_.pop_front();
        }
        letGo_.push_back(std::move(ring));
    }

    void CheckLetGo() const {
        for (const LetGoRing &ring : letGo_)
            FUZZ_REQUIRE(std::memcmp(ring.memory.Bytes(), ring.expected.data(), ring.expected.size()) == 0);
    }

    DriverInstance *instance_ = nullptr;
    std::unique_ptr<RingMemory> attached_;
    std::deque<LetGoRing> letGo_;
    // The attached ring as the host sees it, and the entries written and not yet taken, as
    // they were when written.
    uint32_t count_ = 0;
    uint32_t written_ = 0;
    uint32_t lost_ = 0;
    uint32_t taken_ = 0;
    std::deque<KelEvent> queue_;
    uint64_t sequence_ = 0;  // the last number given, across rings
    uint64_t lastTaken_ = 0; // the last number taken, across rings
    uint64_t lastTime_ = 0;
    uint64_t made_ = 0;      // entries made while a ring was attached
    uint64_t accounted_ = 0; // written and lost, from the rings let go
};

} // namespace kelnf::fuzz
