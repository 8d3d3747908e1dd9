// Detached threads with a requested stack.
#include <gtest/gtest.h>

#include <future>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "platform/thread.h"

namespace kelnf::platform {
namespace {

// Carries the stack size measured inside the started thread back to the test.
struct Seen {
    std::promise<std::size_t> stack;
};

// The calling thread's stack as the system set it up: on Windows the address range reserved
// for it, which the committed part grows into.
std::size_t CurrentStackBytes() {
    // The size stays 0 if the thread's attributes cannot be read, and 0 then fails the >= check.
    std::size_t size = 0;
#ifdef _WIN32
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    size = static_cast<std::size_t>(high - low);
#else
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
#endif
    return size;
}

// This is the thread entry. It receives a Seen through void * and reports the stack of the thread
// it is running on.
void ReportStack(void *argument) { static_cast<Seen *>(argument)->stack.set_value(CurrentStackBytes()); }

TEST(PlatformThread, RunsTheEntryWithItsArgumentAndAtLeastTheStackAsked) {
    // The two requests are 32768 bytes and 1 << 21 = 2097152 bytes.
    for (std::size_t asked : {std::size_t{32768}, std::size_t{1} << 21}) {
        Seen seen;
        std::future<std::size_t> stack = seen.stack.get_future();
        ASSERT_TRUE(StartDetachedThread(ReportStack, &seen, asked));
        // The thread is detached, so the fulfilled future is the only sign that it ran; 10 seconds
        // bounds a thread that never starts.
        ASSERT_EQ(stack.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_GE(stack.get(), asked);
    }
}

TEST(PlatformThread, ManyStartsInARowEachRunOnce) {
    std::atomic<int> runs{0};
    std::promise<void> all;
    struct Counter {
        std::atomic<int> *runs;
        std::promise<void> *all;
    } counter{&runs, &all};
    auto entry = [](void *argument) {
        auto &c = *static_cast<Counter *>(argument);
        // fetch_add returns the count before this run, so adding 1 gives this run's number, and
        // the 50th run fulfils the promise.
        if (c.runs->fetch_add(1) + 1 == 50)
            c.all->set_value();
    };
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(StartDetachedThread(entry, &counter, 32768));
    EXPECT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Exactly 50 runs shows that no start ran its entry twice and none was skipped.
    EXPECT_EQ(runs.load(), 50);
}

} // namespace
} // namespace kelnf::platform
