// The driver allocates nothing of its own: every operation a host repeats, the record
// interpretation and the receive thread's passes run without one heap allocation. This
// program puts its own malloc family in front of the C library's and counts the calls made
// while the driver's code runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <string>

#include "panel/frame_reader.h"
#include "serial/port_access.h"
#include "support/driver_library.h"
#include "support/panel_frames.h"
#include "support/pseudo_terminal.h"
#include "support/record_builder.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void Count() {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {
void *malloc(size_t size) {
    Count();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    Count();
    return __libc_calloc(count, size);
}
void *realloc(void *block, size_t size) {
    Count();
    return __libc_realloc(block, size);
}
void *memalign(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **block, size_t alignment, size_t size) {
    Count();
    *block = __libc_memalign(alignment, size);
    return *block == nullptr ? ENOMEM : 0;
}
}

namespace kelnf::test {
namespace {

// Counts the allocations `work` makes; nothing else of the test runs meanwhile.
template <typename Work> long AllocationsIn(Work work) {
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations.load();
}

TEST(Allocation, OperationsAndPassesAllocateNothing) {
    PseudoTerminal line;
    auto instance = ZeroedInstance();
    ReconfigureArgs reconfigure{};
    line.portName().copy(reconfigure.portName, sizeof reconfigure.portName - 1);
    reconfigure.line = {9600, 8, 0, 0};
    ASSERT_EQ(Call(KEL_OP_RECONFIGURE, instance.get(), &reconfigure), KEL_RESULT_DONE);
    PortSetReadTimeout(CurrentPort(*instance), 10);

    // Everything a test call needs is made before the counting starts.
    DriverInfo info{};
    TagAddress address{};
    address.text = "T05";
    TagValue value{0, 1};
    TagAccess point{}, acknowledge{};
    point.type = KEL_TAG_POINT;
    point.index = 123;
    point.value = &value;
    acknowledge.type = KEL_TAG_COMMAND_ACK;
    acknowledge.value = &value;
    const std::string frames = AlarmOn("017") + std::string(1, kPoll) + "noise" + AlarmOn("018");
    line.Send(frames);
    ASSERT_TRUE(line.AwaitPendingTowardsDriver(static_cast<int>(frames.size())));
    RecordBuilder(*instance).Keyword("TROUBL").Kind("MONITOR").Number("T07");

    struct Case {
        const char *what;
        std::function<void()> work;
    };
    const Case cases[] = {
        {"14 describe", [&] { Call(KEL_OP_DESCRIBE, nullptr, &info); }},
        {"3 check address", [&] { Call(KEL_OP_CHECK_ADDRESS, nullptr, &address); }},
        {"5 read", [&] { Call(KEL_OP_READ, instance.get(), &point); }},
        {"7 write", [&] { Call(KEL_OP_WRITE, instance.get(), &point); }},
        {"7 command write", [&] { Call(KEL_OP_WRITE, instance.get(), &acknowledge); }},
        {"record interpretation", [&] { InterpretRecord(instance->rx, instance->image); }},
        {"receive thread pass", [&] { ReceiveWaitingFrames(*instance); }},
        {"2 discard", [&] { Call(KEL_OP_DISCARD_INPUT, instance.get(), nullptr); }},
        {"12 close", [&] { Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr); }},
        {"13 reopen", [&] { Call(KEL_OP_REOPEN, instance.get(), nullptr); }},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AllocationsIn(c.work), 0) << c.what;

    EXPECT_EQ(PointRead(instance->image, 18), KEL_POINT_ALARM) << "the pass took the frames";
    EXPECT_EQ(TroubleRead(instance->image, 7), KEL_TROUBLE_ACTIVE);
    EXPECT_NE(CurrentPort(*instance), nullptr) << "reopened";
    EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr), KEL_RESULT_DONE);
}

// The counter itself: an allocation in the window is seen.
TEST(Allocation, TheCounterSeesAnAllocation) {
    EXPECT_EQ(AllocationsIn([] { std::string(200, 'x').swap(*std::make_unique<std::string>()); }), 2);
}

} // namespace
} // namespace kelnf::test
