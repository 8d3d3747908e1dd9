// What a host can get wrong: one table of bad requests across every operation, each with the
// result it must get and what it must leave alone; and a host that starts and stops channels
// again and again, which must leave no descriptor, thread or client behind.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/driver_library.h"
#include "support/eventually.h"
#include "support/panel_frames.h"
#include "support/process_counts.h"
#include "support/pseudo_terminal.h"

namespace kelnf::test {
namespace {

// What a call is made with.
enum class Target {
    NoRequest, // KelMain(nullptr)
    NullBlock,
    Misaligned, // a zeroed block, one byte in
    Zeroed,
    Dirty, // every byte 0xA5 but the port field, as a host that did not zero its block
};

// What the call must leave as it was.
enum class Keeps {
    Block,  // every byte of the instance block
    Points, // the point words (others, such as the stored port name, may change)
};

// A host's block that it did not zero: the driver may rely on a null port and nothing else.
void Dirty(HostInstance &instance) {
    auto *bytes = static_cast<unsigned char *>(instance.get());
    std::memset(bytes, 0xA5, instance.size());
    std::memset(bytes + 8, 0, sizeof(void *));
}

// The argument records a row can pass. A builder fills one and says which bytes the call must
// not change; "@line" stands for a real pseudo-terminal's port name.
struct Scratch {
    std::string line;
    StartArgs start{};
    ReconfigureArgs reconfigure{};
    TagAddress address{};
    TagAccess access{};
    TagValue value{0x1111, 0xBEEF};
    DriverInfo info{};
    unsigned char other[64]{};
    const void *kept = nullptr; // the record as passed, to be compared afterwards
    std::size_t keptBytes = 0;

    const char *Name(const char *name) const { return std::strcmp(name, "@line") == 0 ? line.c_str() : name; }
    template <typename Record> void *Keep(Record &record) {
        kept = &record;
        keptBytes = sizeof record;
        return &record;
    }
};

using Args = std::function<void *(Scratch &)>;

Args NoArgs() {
    return [](Scratch &) -> void * { return nullptr; };
}

Args AnyBytes() {
    return [](Scratch &s) -> void * {
        std::memset(s.other, 0x5A, sizeof s.other);
        return s.Keep(s.other);
    };
}

Args StartWith(const char *name, LineSettings line = {9600, 8, 0, 0}, uint32_t enable = 1) {
    return [=](Scratch &s) -> void * {
        s.start = StartRecord(s.Name(name), enable);
        s.start.line = line;
        return s.Keep(s.start);
    };
}

// Twelve characters and no terminator in the start record's 12-byte field.
Args StartUnterminated(uint32_t enable = 1) {
    return [=](Scratch &s) -> void * {
        s.start = StartRecord("", enable);
        std::memcpy(s.start.portName, "ABCDEFGHIJKL", sizeof s.start.portName);
        return s.Keep(s.start);
    };
}

Args ReconfigureWith(const char *name, LineSettings line = {0, 0, 0, 0}) {
    return [=](Scratch &s) -> void * {
        s.reconfigure = ReconfigureArgs{};
        const char *text = s.Name(name);
        std::memcpy(s.reconfigure.portName, text, std::min(std::strlen(text), sizeof s.reconfigure.portName));
        s.reconfigure.line = line;
        return s.Keep(s.reconfigure);
    };
}

Args ReconfigureUnterminated() {
    return [](Scratch &s) -> void * {
        s.reconfigure = ReconfigureArgs{};
        std::memset(s.reconfigure.portName, 'X', sizeof s.reconfigure.portName);
        return s.Keep(s.reconfigure);
    };
}

Args Address(const char *text) {
    return [=](Scratch &s) -> void * {
        std::memset(&s.address, 0xA5, sizeof s.address);
        s.address.text = text;
        return s.Keep(s.address);
    };
}

// A TagAccess as a host builds it, its untouched bytes filled so a stray write shows.
Args Access(int32_t type, int32_t index, uint16_t value, bool withValue = true) {
    return [=](Scratch &s) -> void * {
        std::memset(&s.access, 0x5A, sizeof s.access);
        s.access.type = type;
        s.access.index = index;
        s.value = TagValue{0x1111, value};
        s.access.value = withValue ? &s.value : nullptr;
        return s.Keep(s.access);
    };
}

Args Info() {
    return [](Scratch &s) -> void * { return &s.info; }; // an out record: filled, not kept
}

constexpr int32_t kUnchecked = -1;

struct Row {
    const char *what;
    int32_t operation;
    Target target;
    Args args;
    int32_t result;
    Keeps keeps;
    const char *logLine;                // the one line logged ("@line" as above), or null
    int32_t valueAfter = kUnchecked;    // a read's value afterwards; else the value is unchanged
};

constexpr LineSettings k9600 = {9600, 8, 0, 0};
constexpr const char *kNoLog = nullptr;
constexpr const char *kOpenFailed = "32 KELNF Fire Alarm System : Fail to open ";

std::vector<Row> BadRequests() {
    using T = Target;
    using K = Keeps;
    const int32_t A = KEL_TAG_COMMAND_ACK, R = KEL_TAG_REGISTER_R, S = KEL_TAG_COMMAND_SILENCE;
    const int32_t P = KEL_TAG_POINT, Tr = KEL_TAG_TROUBLE, G = KEL_TAG_REGISTER_G;
    return {
        {"no request at all", 0, T::NoRequest, NoArgs(), 1, K::Block, kNoLog},

        // Codes without an operation.
        {"code 0", 0, T::Zeroed, AnyBytes(), 1, K::Block, kNoLog},
        {"code 4", 4, T::Zeroed, AnyBytes(), 1, K::Block, kNoLog},
        {"code 6", 6, T::Zeroed, AnyBytes(), 1, K::Block, kNoLog},
        {"code 10", 10, T::Zeroed, AnyBytes(), 1, K::Block, kNoLog},
        {"code 16", 16, T::Zeroed, AnyBytes(), 1, K::Block, kNoLog},
        {"code -1", -1, T::Zeroed, AnyBytes(), 1, K::Block, kNoLog},
        {"code INT_MIN", INT_MIN, T::Zeroed, AnyBytes(), 1, K::Block, kNoLog},
        {"code INT_MAX", INT_MAX, T::Zeroed, AnyBytes(), 1, K::Block, kNoLog},

        // 1: start.
        {"start, no block", 1, T::NullBlock, StartWith("nosuchtty9"), 1, K::Block, kNoLog},
        {"start, misaligned block", 1, T::Misaligned, StartWith("nosuchtty9"), 1, K::Block, kNoLog},
        {"start, no argument record", 1, T::Zeroed, NoArgs(), 1, K::Block, kNoLog},
        {"start, name without terminator", 1, T::Zeroed, StartUnterminated(), 2, K::Points,
         "32 KELNF Fire Alarm System : Fail to open ABCDEFGHIJKL"},
        {"start, empty name", 1, T::Zeroed, StartWith(""), 2, K::Points, kOpenFailed},
        {"start, no such device", 1, T::Zeroed, StartWith("nosuchtty9"), 2, K::Points,
         "32 KELNF Fire Alarm System : Fail to open nosuchtty9"},
        {"start, 9 data bits", 1, T::Zeroed, StartWith("@line", {9600, 9, 0, 0}), 2, K::Points, "@open"},
        {"start, baud 0", 1, T::Zeroed, StartWith("@line", {0, 8, 0, 0}), 2, K::Points, "@open"},
        {"start, baud 9601", 1, T::Zeroed, StartWith("@line", {9601, 8, 0, 0}), 2, K::Points, "@open"},
        {"start, stop-bit code 3", 1, T::Zeroed, StartWith("@line", {9600, 8, 3, 0}), 2, K::Points, "@open"},
        {"start, parity code 7", 1, T::Zeroed, StartWith("@line", {9600, 8, 0, 7}), 2, K::Points, "@open"},
        {"start, all ones", 1, T::Zeroed, StartWith("@line", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}), 2, K::Points,
         "@open"},
        {"start not enabled, name without terminator", 1, T::Zeroed, StartUnterminated(0), 0, K::Block, kNoLog},
        {"start, dirty block, no such device", 1, T::Dirty, StartWith("nosuchtty9"), 2, K::Points,
         "32 KELNF Fire Alarm System : Fail to open nosuchtty9"},

        // 2: discard pending input.
        {"discard, no block", 2, T::NullBlock, NoArgs(), 1, K::Block, kNoLog},
        {"discard, misaligned block", 2, T::Misaligned, NoArgs(), 1, K::Block, kNoLog},
        {"discard, closed port", 2, T::Zeroed, NoArgs(), 0, K::Block, kNoLog},
        {"discard, dirty block", 2, T::Dirty, NoArgs(), 0, K::Block, kNoLog},

        // 3: check an address. The out fields are written only for a valid address.
        {"address, no argument record", 3, T::Zeroed, NoArgs(), 1, K::Block, kNoLog},
        {"address, no text", 3, T::Zeroed, Address(nullptr), 1, K::Block, kNoLog},
        {"address, empty", 3, T::NullBlock, Address(""), 1, K::Block, kNoLog},
        {"address 1000", 3, T::NullBlock, Address("1000"), 1, K::Block, kNoLog},
        {"address T100", 3, T::NullBlock, Address("T100"), 1, K::Block, kNoLog},
        {"address -01", 3, T::NullBlock, Address("-01"), 1, K::Block, kNoLog},
        {"address T-1", 3, T::NullBlock, Address("T-1"), 1, K::Block, kNoLog},
        {"address 12", 3, T::NullBlock, Address("12"), 1, K::Block, kNoLog},
        {"address !X", 3, T::NullBlock, Address("!X"), 1, K::Block, kNoLog},
        {"address !A!", 3, T::NullBlock, Address("!A!"), 1, K::Block, kNoLog},
        {"address over-long", 3, T::NullBlock, Address("0000000000000000000000000000"), 1, K::Block, kNoLog},

        // 5: read.
        {"read, no block", 5, T::NullBlock, Access(P, 1, 0), 1, K::Block, kNoLog},
        {"read, misaligned block", 5, T::Misaligned, Access(P, 1, 0), 1, K::Block, kNoLog},
        {"read, no argument record", 5, T::Zeroed, NoArgs(), 1, K::Block, kNoLog},
        {"read, no value", 5, T::Zeroed, Access(P, 1, 0, false), 1, K::Block, kNoLog},
        {"read, type -1", 5, T::Zeroed, Access(-1, 0, 0xBEEF), 1, K::Block, kNoLog},
        {"read, type 2", 5, T::Zeroed, Access(2, 0, 0xBEEF), 1, K::Block, kNoLog},
        {"read, type INT_MIN", 5, T::Zeroed, Access(INT_MIN, 0, 0xBEEF), 1, K::Block, kNoLog},
        {"read, type INT_MAX", 5, T::Zeroed, Access(INT_MAX, 0, 0xBEEF), 1, K::Block, kNoLog},
        {"read !A", 5, T::Zeroed, Access(A, 0, 0xBEEF), 1, K::Block, kNoLog},
        {"read !S", 5, T::Zeroed, Access(S, 0, 0xBEEF), 1, K::Block, kNoLog},
        {"read point -1", 5, T::Zeroed, Access(P, -1, 0xBEEF), 0, K::Block, kNoLog, 0},
        {"read point 1001", 5, T::Zeroed, Access(P, 1001, 0xBEEF), 0, K::Block, kNoLog, 0},
        {"read point INT_MIN", 5, T::Zeroed, Access(P, INT_MIN, 0xBEEF), 0, K::Block, kNoLog, 0},
        {"read point INT_MAX", 5, T::Zeroed, Access(P, INT_MAX, 0xBEEF), 0, K::Block, kNoLog, 0},
        {"read trouble -1", 5, T::Zeroed, Access(Tr, -1, 0xBEEF), 0, K::Block, kNoLog, 0},
        {"read trouble 100", 5, T::Zeroed, Access(Tr, 100, 0xBEEF), 0, K::Block, kNoLog, 0},
        {"read trouble INT_MAX", 5, T::Zeroed, Access(Tr, INT_MAX, 0xBEEF), 0, K::Block, kNoLog, 0},
        {"read point, dirty block", 5, T::Dirty, Access(P, 5, 0), 0, K::Block, kNoLog, 0xA5A5},
        {"read trouble, dirty block", 5, T::Dirty, Access(Tr, 7, 0), 0, K::Block, kNoLog, 0xA5A5},
        {"read !G, dirty block", 5, T::Dirty, Access(G, 0, 0), 0, K::Points, kNoLog,
         KEL_SUMMARY_ALARM | KEL_SUMMARY_TROUBLE},

        // 7: write. Unknown types and indexes outside the tables change nothing and are done.
        {"write, no block", 7, T::NullBlock, Access(P, 1, 1), 1, K::Block, kNoLog},
        {"write, misaligned block", 7, T::Misaligned, Access(P, 1, 1), 1, K::Block, kNoLog},
        {"write, no argument record", 7, T::Zeroed, NoArgs(), 1, K::Block, kNoLog},
        {"write, no value", 7, T::Zeroed, Access(P, 1, 1, false), 1, K::Block, kNoLog},
        {"write, type -1", 7, T::Zeroed, Access(-1, 0, 0xFF), 0, K::Block, kNoLog},
        {"write, type INT_MIN", 7, T::Zeroed, Access(INT_MIN, 0, 0xFF), 0, K::Block, kNoLog},
        {"write, type INT_MAX", 7, T::Zeroed, Access(INT_MAX, 0, 0xFF), 0, K::Block, kNoLog},
        {"write point -1", 7, T::Zeroed, Access(P, -1, 0xFF), 0, K::Block, kNoLog},
        {"write point 1001", 7, T::Zeroed, Access(P, 1001, 0xFF), 0, K::Block, kNoLog},
        {"write point INT_MIN", 7, T::Zeroed, Access(P, INT_MIN, 0xFF), 0, K::Block, kNoLog},
        {"write point INT_MAX", 7, T::Zeroed, Access(P, INT_MAX, 0xFF), 0, K::Block, kNoLog},
        {"write trouble -1", 7, T::Zeroed, Access(Tr, -1, 0xFF), 0, K::Block, kNoLog},
        {"write trouble 100", 7, T::Zeroed, Access(Tr, 100, 0xFF), 0, K::Block, kNoLog},
        {"write 1 to !A, closed port", 7, T::Zeroed, Access(A, 0, 1), 2, K::Block, "32 KelNF : Fail to send ~L"},
        {"write 1 to !S, closed port", 7, T::Zeroed, Access(S, 0, 1), 2, K::Block, "32 KelNF : Fail to send ~M"},
        {"write 1 to !R, closed port", 7, T::Zeroed, Access(R, 0, 1), 2, K::Points, "32 KelNF : Fail to send ~N"},
        {"write 0x0101 to !A: no command", 7, T::Zeroed, Access(A, 0, 0x0101), 0, K::Block, kNoLog},
        {"write 2 to !S: no command", 7, T::Zeroed, Access(S, 0, 2), 0, K::Block, kNoLog},
        {"write 1 to !A, dirty block", 7, T::Dirty, Access(A, 0, 1), 2, K::Block, "32 KelNF : Fail to send ~L"},

        // 11 and 12: close.
        {"close 11, no block", 11, T::NullBlock, NoArgs(), 1, K::Block, kNoLog},
        {"close 12, misaligned block", 12, T::Misaligned, NoArgs(), 1, K::Block, kNoLog},
        {"close 11, closed port", 11, T::Zeroed, NoArgs(), 0, K::Block, kNoLog},
        {"close 12, closed port", 12, T::Zeroed, NoArgs(), 0, K::Block, kNoLog},
        {"close 12, dirty block", 12, T::Dirty, NoArgs(), 0, K::Block, kNoLog},

        // 13: reopen.
        {"reopen, no block", 13, T::NullBlock, NoArgs(), 1, K::Block, kNoLog},
        {"reopen, misaligned block", 13, T::Misaligned, NoArgs(), 1, K::Block, kNoLog},
        {"reopen, never opened", 13, T::Zeroed, NoArgs(), 2, K::Block, kNoLog},
        {"reopen, dirty block: a stored name without terminator", 13, T::Dirty, NoArgs(), 2, K::Block, kNoLog},

        // 14: describe; it needs no block.
        {"describe, no argument record", 14, T::Zeroed, NoArgs(), 1, K::Block, kNoLog},
        {"describe, no block", 14, T::NullBlock, Info(), 0, K::Block, kNoLog},
        {"describe, misaligned block", 14, T::Misaligned, Info(), 0, K::Block, kNoLog},

        // 15: reconfigure. A name that does not fit changes nothing.
        {"reconfigure, no block", 15, T::NullBlock, ReconfigureWith("nosuchtty9"), 1, K::Block, kNoLog},
        {"reconfigure, misaligned block", 15, T::Misaligned, ReconfigureWith("nosuchtty9"), 1, K::Block, kNoLog},
        {"reconfigure, no argument record", 15, T::Zeroed, NoArgs(), 1, K::Block, kNoLog},
        {"reconfigure, name without terminator", 15, T::Zeroed, ReconfigureUnterminated(), 2, K::Block, kNoLog},
        {"reconfigure, 12-character name", 15, T::Zeroed, ReconfigureWith("ABCDEFGHIJKL", k9600), 2, K::Block,
         kNoLog},
        {"reconfigure, 15-character name", 15, T::Zeroed, ReconfigureWith("ABCDEFGHIJKLMNO", k9600), 2, K::Block,
         kNoLog},
        {"reconfigure, empty name", 15, T::Zeroed, ReconfigureWith("", k9600), 2, K::Points, kNoLog},
        {"reconfigure, no such device", 15, T::Zeroed, ReconfigureWith("nosuchtty9", k9600), 2, K::Points, kNoLog},
        {"reconfigure, 9 data bits", 15, T::Zeroed, ReconfigureWith("@line", {9600, 9, 0, 0}), 2, K::Points,
         kNoLog},
        {"reconfigure, baud 9601", 15, T::Zeroed, ReconfigureWith("@line", {9601, 8, 0, 0}), 2, K::Points, kNoLog},
        {"reconfigure, parity code 5", 15, T::Zeroed, ReconfigureWith("@line", {9600, 8, 0, 5}), 2, K::Points,
         kNoLog},
        {"reconfigure, stop-bit code 3", 15, T::Zeroed, ReconfigureWith("@line", {9600, 8, 3, 0}), 2, K::Points,
         kNoLog},
        {"reconfigure, dirty block, 12-character name", 15, T::Dirty, ReconfigureWith("ABCDEFGHIJKL"), 2,
         K::Block, kNoLog},
        {"reconfigure, dirty block, no such device", 15, T::Dirty, ReconfigureWith("nosuchtty9"), 2, K::Points,
         kNoLog},
    };
}

std::vector<unsigned char> BytesOf(const void *record, std::size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(record);
    return {bytes, bytes + size};
}

// The point words as a host reads them.
std::vector<uint16_t> Points(HostInstance &instance) {
    std::vector<uint16_t> words;
    for (int32_t point = 0; point < KEL_POINT_COUNT; ++point) {
        uint16_t value = 0;
        EXPECT_EQ(ReadValue(instance, KEL_TAG_POINT, point, &value), KEL_RESULT_DONE);
        words.push_back(value);
    }
    return words;
}

TEST(HostFault, BadRequestsGetTheirResultAndHarmNothing) {
    PseudoTerminal line;
    for (const Row &row : BadRequests()) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        HostInstance instance;
        if (row.target == Target::Dirty)
            Dirty(instance);
        WriteValue(instance, KEL_TAG_POINT, 321, 0x42); // so a cleared image shows
        Scratch scratch;
        scratch.line = line.portName();
        void *args = row.args(scratch);
        const std::vector<unsigned char> argsBefore = BytesOf(scratch.kept, scratch.keptBytes);
        const uint16_t valueBefore = scratch.value.value;
        const std::vector<unsigned char> blockBefore = instance.Bytes();
        const std::vector<uint16_t> pointsBefore = Points(instance);

        void *block = nullptr;
        if (row.target == Target::Misaligned)
            block = static_cast<unsigned char *>(instance.get()) + 1;
        else if (row.target == Target::Zeroed || row.target == Target::Dirty)
            block = instance.get();
        int32_t result = -1;
        if (row.target == Target::NoRequest) {
            result = Driver().kelMain(nullptr);
        } else {
            result = Call(row.operation, block, args, 9);
        }

        EXPECT_EQ(result, row.result);
        if (row.keeps == Keeps::Block) {
            EXPECT_EQ(instance.Bytes(), blockBefore) << "the block changed";
        }
        EXPECT_EQ(Points(instance), pointsBefore) << "a point word changed";
        EXPECT_EQ(BytesOf(scratch.kept, scratch.keptBytes), argsBefore) << "the argument record changed";
        EXPECT_EQ(scratch.value.untouched, 0x1111) << "the first half of TagValue is the host's";
        EXPECT_EQ(scratch.value.value, row.valueAfter == kUnchecked ? valueBefore : row.valueAfter);

        std::vector<std::string> expectedLog;
        if (row.logLine != nullptr)
            expectedLog.push_back(std::strcmp(row.logLine, "@open") == 0 ? kOpenFailed + line.portName()
                                                                         : std::string(row.logLine));
        EXPECT_EQ(log.Lines(), expectedLog);
        EXPECT_FALSE(line.Exclusive()) << "a failed open holds the line";
        EXPECT_FALSE(ClientRegistered(ClientName(9))) << "a failed start left its client";
        Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr);
    }
}

// 200 starts and stops, spread over instances that run side by side since each start and stop
// takes the receive thread's two one-second pauses. Half the blocks are not zeroed.
TEST(HostFault, TwoHundredStartsAndStopsLeaveNoDescriptorThreadOrClient) {
    constexpr int kInstances = 10, kCycles = 20, kFirstNumber = 70;
    LogCapture log;
    std::vector<std::unique_ptr<PseudoTerminal>> lines;
    std::vector<std::unique_ptr<HostInstance>> blocks;
    for (int i = 0; i < kInstances; ++i) {
        lines.push_back(std::make_unique<PseudoTerminal>());
        blocks.push_back(std::make_unique<HostInstance>());
        if (i % 2 == 1)
            Dirty(*blocks.back());
    }
    // A sanitizer's runtime starts a helper thread of its own with the process's second thread;
    // it is counted before, not taken for one the driver left.
    std::thread([] {}).join();
    const int descriptors = OpenDescriptors();
    // The threads this process runs when nothing is on its way out: a thread that has just
    // ended (an earlier test's receive thread, the one joined above) can still be listed for a
    // moment, longer under an emulator, so the fewest seen over a short while is the count.
    int threads = RunningThreads();
    for (int look = 0; look < 20; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        threads = std::min(threads, RunningThreads());
    }

    auto cycle = [&](int i) {
        PseudoTerminal &line = *lines[i];
        HostInstance &instance = *blocks[i];
        const std::string client = ClientName(kFirstNumber + i);
        for (int round = 0; round < kCycles; ++round) {
            SCOPED_TRACE(::testing::Message() << client << ", round " << round);
            StartArgs args = StartRecord(line.portName().c_str());
            ASSERT_EQ(Call(KEL_OP_START, instance.get(), &args, kFirstNumber + i), KEL_RESULT_DONE);
            line.Send(std::string(1, kPoll));
            ASSERT_EQ(line.Receive(2, kPatience), "~~") << "the channel answers the panel";
            ASSERT_EQ(Driver().stopClient(client.c_str()), 0);
            ASSERT_EQ(Driver().waitRemoved(client.c_str(), static_cast<unsigned>(kPatience.count())), 0);
            ASSERT_EQ(Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr), KEL_RESULT_DONE);
        }
    };
    std::vector<std::thread> hosts;
    for (int i = 0; i < kInstances; ++i)
        hosts.emplace_back(cycle, i);
    for (std::thread &host : hosts)
        host.join();

    // A receive thread that has removed its client may still be on its way out; one the driver
    // left behind would keep the count above what it was.
    EXPECT_TRUE(Eventually([&] { return RunningThreads() <= threads; }))
        << RunningThreads() << " threads run, " << threads << " before";
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == descriptors; }))
        << OpenDescriptors() << " descriptors open, " << descriptors << " before";
    for (int i = 0; i < kInstances; ++i)
        EXPECT_FALSE(ClientRegistered(ClientName(kFirstNumber + i)));
    const std::vector<std::string> logged = log.Lines();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "32 KelNF : Start Unsoliceted Thread"), kInstances * kCycles);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "32 KelNF : ShutDown !"), kInstances * kCycles);
}

} // namespace
} // namespace kelnf::test
