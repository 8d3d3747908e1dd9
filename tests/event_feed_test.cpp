// The event feed end to end: the loaded driver writes what a panel sends on a pseudo-terminal
// into a ring the test attaches as a host does, and the test reads the ring as its one reader.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelnf.h"
#include "kelnf_line.h"
#include "support/eventually.h"
#include "support/panel_frames.h"
#include "support/panel_link.h"

namespace kelnf::test {
namespace {

// A ring as a host allocates it: zeroed, 8-byte aligned, its count and entry size set.
class HostRing {
  public:
    explicit HostRing(uint32_t entries)
        : words_(std::make_unique<uint64_t[]>((KEL_EVENT_RING_BYTES(entries) + 7) / 8)),
          bytes_(KEL_EVENT_RING_BYTES(entries)) {
        header()->entryCount = entries;
        header()->entryBytes = sizeof(KelEvent);
    }
    KelEventRing *header() { return reinterpret_cast<KelEventRing *>(words_.get()); }
    unsigned char *bytes() { return reinterpret_cast<unsigned char *>(words_.get()); }
    std::size_t size() const { return bytes_; }

    uint32_t written() { return std::atomic_ref<uint32_t>(header()->written).load(std::memory_order_acquire); }
    uint32_t lost() { return std::atomic_ref<uint32_t>(header()->lost).load(std::memory_order_acquire); }

    // Every entry written since the last take, oldest first.
    std::vector<KelEvent> Take() {
        std::vector<KelEvent> taken;
        const uint32_t written = this->written();
        uint32_t next = header()->taken;
        for (; next != written; ++next)
            taken.push_back(KEL_EVENT_RING_ENTRIES(header())[next & (header()->entryCount - 1)]);
        std::atomic_ref<uint32_t>(header()->taken).store(next, std::memory_order_release);
        return taken;
    }

  private:
    std::unique_ptr<uint64_t[]> words_;
    std::size_t bytes_;
};

int32_t Attach(PanelLink &link, KelEventRing *ring) { return Call(KEL_OP_ATTACH_EVENTS, link.instance.get(), ring); }

std::string RecordOf(const KelEvent &event) {
    return std::string(reinterpret_cast<const char *>(event.record), event.recordBytes);
}

// The frame's record proper, as the entry holds it.
std::string RecordPart(const std::string &frame) { return frame.substr(1, KEL_RECORD_BYTES); }

TEST(EventFeed, AttachTakesOnlyAUsableRingOnARunningInstance) {
    HostRing good(8);
    HostInstance neverStarted;
    EXPECT_EQ(Call(KEL_OP_ATTACH_EVENTS, neverStarted.get(), good.header()), KEL_RESULT_REFUSED)
        << "no receive thread: nothing would write, and a new block's content is not the driver's to read";
    EXPECT_EQ(Call(KEL_OP_ATTACH_EVENTS, neverStarted.get(), nullptr), KEL_RESULT_DONE) << "a detach is always done";
    EXPECT_EQ(Call(KEL_OP_ATTACH_EVENTS, nullptr, good.header()), KEL_RESULT_REFUSED);

    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    struct Case {
        const char *what;
        uint32_t entries;
        uint32_t entryBytes;
        std::size_t offset; // from an 8-byte boundary
    };
    for (const Case &bad : {Case{"one entry", 1, sizeof(KelEvent), 0}, Case{"no entries", 0, sizeof(KelEvent), 0},
                            Case{"not a power of two", 12, sizeof(KelEvent), 0},
                            Case{"too many", KEL_EVENT_RING_MOST_ENTRIES * 2, sizeof(KelEvent), 0},
                            Case{"another entry size", 8, 64, 0}, Case{"misaligned", 8, sizeof(KelEvent), 4}}) {
        std::vector<uint64_t> memory(KEL_EVENT_RING_BYTES(8) / 8 + 2);
        unsigned char *at = reinterpret_cast<unsigned char *>(memory.data()) + bad.offset;
        // Byte copies: a misaligned header may not be written through its type.
        std::memcpy(at + offsetof(KelEventRing, entryCount), &bad.entries, sizeof bad.entries);
        std::memcpy(at + offsetof(KelEventRing, entryBytes), &bad.entryBytes, sizeof bad.entryBytes);
        EXPECT_EQ(Attach(link, reinterpret_cast<KelEventRing *>(at)), KEL_RESULT_REFUSED) << bad.what;
    }
    ASSERT_EQ(Attach(link, good.header()), KEL_RESULT_DONE);
    ASSERT_TRUE(link.SendAlarmAndSeeIt("321"));
    EXPECT_TRUE(Eventually([&] { return good.written() == 1; })) << "the refused rings left the good one in place";
}

// Everything the panel sends but its polls, in order: an alarm and its clear that the image
// never shows together, the variant, a trouble entry, the whole-panel texts, and a record cut
// on the line, each with what the driver did with it.
TEST(EventFeed, EveryFrameIsAnEntryInOrderWithWhatTheDriverDidWithIt) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    HostRing ring(64);
    ASSERT_EQ(Attach(link, ring.header()), KEL_RESULT_DONE);

    const std::string alarm =
        PanelRecord().Keyword("ALARM:").Kind("MONITOR").At(KEL_RECORD_LABEL_AT, "Stair 2 level 3").Number("045").bytes();
    const std::string clear =
        PanelRecord().Keyword("CLR AL").Kind("MONITOR").At(KEL_RECORD_LABEL_AT, "Stair 2 level 3").Number("045").bytes();
    std::string variant = PanelRecord().At(KEL_RECORD_VARIANT_AT, "\x07").bytes();
    const std::string trailer = "\x01\x02\x03\x04";
    const std::string trouble = PanelRecord().Keyword("TROUBL").Number("T05").bytes();
    const std::string normal = PanelRecord().At(KEL_RECORD_NORMAL_TEXT_AT, KEL_TEXT_ALL_NORMAL).bytes();
    const std::string reset = PanelRecord().At(KEL_RECORD_RESET_TEXT_AT, KEL_TEXT_SYSTEM_RESET).bytes();
    const std::string nothing = PanelRecord().Keyword("HELLO ").bytes();
    ASSERT_TRUE(link.SendAllAtOnce(alarm + clear + std::string(1, kPoll) + variant + trailer + "x" + trouble + normal +
                                   reset + nothing));
    // Every frame of the burst taken, the last included, before the next send closes the port.
    ASSERT_TRUE(Eventually([&] { return ring.written() == 7; }));
    EXPECT_EQ(link.Read("!R"), 1);
    EXPECT_EQ(link.panel.Receive(2), "~~") << "the poll is answered, and is no entry";

    // Cut: the escape byte and 52 bytes, then nothing until the read timeout has passed.
    const std::string cutShort = PanelRecord().Keyword("ALARM:").Number("777").Cut(1 + 52);
    ASSERT_TRUE(link.SendAllAtOnce(cutShort));
    ASSERT_TRUE(Eventually([&] { return ring.written() == 8; }));
    ASSERT_TRUE(link.SendAlarmAndSeeIt("046"));
    ASSERT_TRUE(Eventually([&] { return ring.written() == 9; }));

    const std::vector<KelEvent> entries = ring.Take();
    ASSERT_EQ(entries.size(), 9u);
    struct Expected {
        uint8_t kind;
        std::string record;
        uint8_t effect;
        uint8_t wordType;
        uint16_t index, before, after;
    };
    const Expected expected[] = {
        {KEL_EVENT_RECORD, RecordPart(alarm), KEL_EFFECT_WORD, KEL_TAG_POINT, 45, 0x0000, 0x0002},
        {KEL_EVENT_RECORD, RecordPart(clear), KEL_EFFECT_WORD, KEL_TAG_POINT, 45, 0x0002, 0x0000},
        {KEL_EVENT_VARIANT, RecordPart(variant), 0, 0, 0, 0, 0},
        {KEL_EVENT_RECORD, RecordPart(trouble), KEL_EFFECT_WORD, KEL_TAG_TROUBLE, 5, 0x0000, 0x0001},
        {KEL_EVENT_RECORD, RecordPart(normal), KEL_EFFECT_CLEARED, 0, 0, 0, 0},
        {KEL_EVENT_RECORD, RecordPart(reset), KEL_EFFECT_RESET, 0, 0, 0, 0},
        {KEL_EVENT_RECORD, RecordPart(nothing), 0, 0, 0, 0, 0},
        {KEL_EVENT_CUT, cutShort.substr(1), 0, 0, 0, 0, 0},
        {KEL_EVENT_RECORD, RecordPart(AlarmOn("046")), KEL_EFFECT_WORD, KEL_TAG_POINT, 46, 0x0000, 0x0001},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const KelEvent &entry = entries[i];
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(entry.sequence, i + 1);
        EXPECT_EQ(entry.kind, expected[i].kind);
        EXPECT_EQ(RecordOf(entry), expected[i].record);
        EXPECT_EQ(entry.effect, expected[i].effect);
        EXPECT_EQ(entry.wordType, expected[i].wordType);
        EXPECT_EQ(entry.index, expected[i].index);
        EXPECT_EQ(entry.before, expected[i].before);
        EXPECT_EQ(entry.after, expected[i].after);
        if (i > 0) {
            EXPECT_GE(entry.time, entries[i - 1].time);
        }
    }
    EXPECT_EQ(entries[2].trailerBytes, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(entries[2].trailer), 4), trailer);
    EXPECT_EQ(entries[7].recordBytes, 52);
    EXPECT_EQ(link.Read("045"), 0) << "the image shows neither the alarm nor its clear";
    EXPECT_EQ(ring.lost(), 0u);
}

// A ring the host does not empty: exactly the entries that found no room are lost, and each
// number given once, so the host sees the gap and no entry twice.
TEST(EventFeed, AFullRingLosesExactlyTheEntriesItHadNoRoomFor) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    HostRing ring(4);
    ASSERT_EQ(Attach(link, ring.header()), KEL_RESULT_DONE);

    auto pointOf = [](int n) {
        char point[4];
        std::snprintf(point, sizeof point, "%03d", n);
        return std::string(point);
    };
    std::string burst;
    for (int n = 1; n <= 40; ++n) // what a pseudo-terminal's input queue holds at once
        burst += AlarmOn(pointOf(n));
    ASSERT_TRUE(link.SendAllAtOnce(burst));
    // A record reaches the image just before its entry is made: wait for the entries.
    ASSERT_TRUE(Eventually([&] { return ring.written() == 4 && ring.lost() == 36; }))
        << ring.written() << " written, " << ring.lost() << " lost";

    std::vector<KelEvent> first = ring.Take();
    ASSERT_EQ(first.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(first[i].sequence, static_cast<uint64_t>(i + 1));
        EXPECT_EQ(first[i].index, i + 1) << "the entries that fitted are the first records, each once";
    }
    EXPECT_EQ(ring.lost(), 36u);

    ASSERT_TRUE(link.SendAllAtOnce(AlarmOn("041") + AlarmOn("042")));
    ASSERT_TRUE(Eventually([&] { return ring.written() == 6; }));
    const std::vector<KelEvent> after = ring.Take();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].sequence, 41u) << "numbers 5 to 40 were skipped: 36 lost, the step says so";
    EXPECT_EQ(after[0].index, 41);
    EXPECT_EQ(after[1].sequence, 42u);
    EXPECT_EQ(ring.lost(), 36u);
}

// The host detaches, or replaces, its ring while records stream in and a reader drains it; once
// the call returns the driver never touches that ring again, so the host frees it at once.
// The sanitizer builds run this too: a late write would be a use after free or a race.
TEST(EventFeed, ARingDetachedOrReplacedUnderABurstIsNeverTouchedAfterTheCallReturns) {
    // Declared before the link, so a failed assertion stops the receive thread before any ring
    // goes away.
    std::unique_ptr<HostRing> rings[] = {std::make_unique<HostRing>(8), std::make_unique<HostRing>(8)};
    HostRing next(1024);
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "detached");
        std::unique_ptr<HostRing> &ring = rings[replace ? 1 : 0];
        ASSERT_EQ(Attach(link, ring->header()), KEL_RESULT_DONE);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> lastSequence{0};
        std::thread reader([&] {
            while (!stop.load()) {
                for (const KelEvent &event : ring->Take())
                    lastSequence.store(event.sequence);
                std::this_thread::yield();
            }
        });
        std::string burst;
        for (int n = 0; n < 300; ++n)
            burst += AlarmOn(std::to_string(100 + n));
        link.panel.Send(burst);
        EXPECT_TRUE(Eventually([&] { return lastSequence.load() >= 5; })) << "the burst is being written";
        const int32_t result = Attach(link, replace ? next.header() : nullptr);
        stop = true;
        reader.join();
        ASSERT_EQ(result, KEL_RESULT_DONE);

        std::vector<unsigned char> copy(ring->bytes(), ring->bytes() + ring->size());
        const char *last = replace ? "998" : "999";
        ASSERT_TRUE(link.SendAlarmAndSeeIt(last)) << "the burst has been read to its end";
        EXPECT_EQ(std::memcmp(copy.data(), ring->bytes(), copy.size()), 0) << "written after the call returned";
        ring.reset();
        if (replace) {
            std::vector<KelEvent> entries;
            ASSERT_TRUE(Eventually([&] {
                for (const KelEvent &event : next.Take())
                    entries.push_back(event);
                return !entries.empty() && entries.back().index == 998;
            })) << "the record after the burst reaches the new ring";
            EXPECT_EQ(entries.front().sequence, 1u) << "the new ring numbers from its own start";
            EXPECT_EQ(entries.back().index, 998);
            ASSERT_EQ(Attach(link, nullptr), KEL_RESULT_DONE);
        }
    }
}

// A start begins with no ring attached: the one attached before the thread ended stays as the
// host left it, as does whatever a reused block held.
TEST(EventFeed, ANewStartBeginsWithNoRingAttached) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    HostRing ring(8);
    ASSERT_EQ(Attach(link, ring.header()), KEL_RESULT_DONE);
    ASSERT_TRUE(link.SendAlarmAndSeeIt("010"));
    ASSERT_TRUE(Eventually([&] { return ring.written() == 1; }));
    ASSERT_TRUE(link.Stop());
    EXPECT_EQ(Attach(link, ring.header()), KEL_RESULT_REFUSED) << "the thread has ended";

    ASSERT_EQ(Call(KEL_OP_CLOSE_PORT, link.instance.get(), nullptr), KEL_RESULT_DONE);
    StartArgs args = StartRecord(link.panel.portName().c_str());
    ASSERT_EQ(Call(KEL_OP_START, link.instance.get(), &args, link.number), KEL_RESULT_DONE);
    ASSERT_TRUE(link.SendAlarmAndSeeIt("011"));
    EXPECT_EQ(ring.written(), 1u) << "the old ring was left alone";
}

} // namespace
} // namespace kelnf::test
