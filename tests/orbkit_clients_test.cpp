// The host kernel library's messaging clients: unique names, identifiers reused only after
// removal, wait calls that go on until the host stops the client, and waiting for removal.
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orbkit.h"
#include "support/thread_state.h"

namespace {

// Generous bound for "returns promptly": only a hang exceeds it.
constexpr auto kLiveness = std::chrono::seconds(30);

// Two clients are created under different names; then the test checks that a duplicate name is
// refused, that a second removal fails, and that a removed name can be registered again.
TEST(OrbKitClients, NamesAreUniqueAndIdentifiersComeBackOnlyAfterRemoval) {
    uint8_t first = 0;
    uint8_t second = 0;
    ASSERT_EQ(Orb5MkClient("KelNF No_01", 1, 0, &first), 0);
    ASSERT_EQ(Orb5MkClient("KelNF No_02", 1, 0, &second), 0);
    // Two clients that are registered at the same time must get different identifiers.
    EXPECT_NE(first, second);

    // 0xEE is a sentinel value: if the refused call wrote through its out-pointer, the byte would
    // no longer be 0xEE.
    uint8_t duplicate = 0xEE;
    EXPECT_NE(Orb5MkClient("KelNF No_01", 1, 0, &duplicate), 0);
    EXPECT_EQ(duplicate, 0xEE) << "a refused client writes no identifier";

    EXPECT_EQ(Orb5RmClient(first), 0);
    EXPECT_NE(Orb5RmClient(first), 0) << "removed once only";
    uint8_t again = 0;
    ASSERT_EQ(Orb5MkClient("KelNF No_01", 1, 0, &again), 0) << "the name is free after removal";
    // `again` may take back `first`'s freed identifier, but it must not clash with `second`, which
    // is still registered.
    EXPECT_NE(again, second);
    EXPECT_EQ(Orb5RmClient(again), 0);
    EXPECT_EQ(Orb5RmClient(second), 0);
}

TEST(OrbKitClients, RefusesBadArgumentsAndATableThatIsFull) {
    uint8_t id = 0;
    EXPECT_NE(Orb5MkClient(nullptr, 1, 0, &id), 0);
    EXPECT_NE(Orb5MkClient("no identifier", 1, 0, nullptr), 0);
    // A name of 64 characters must be refused.
    EXPECT_NE(Orb5MkClient(std::string(64, 'x').c_str(), 1, 0, &id), 0);

    std::vector<uint8_t> ids;
    std::set<uint8_t> distinct;
    // Clients under fresh names are registered until one call fails; the n < 1000 assertion ends
    // the loop if the call never fails.
    for (int n = 0;; ++n) {
        const std::string name = "filler " + std::to_string(n);
        if (Orb5MkClient(name.c_str(), 1, 0, &id) != 0)
            break;
        ids.push_back(id);
        distinct.insert(id);
        ASSERT_LT(n, 1000) << "the table never fills";
    }
    // There are 255 distinct identifiers and none is 0, so a uint8_t leaves exactly 1 through 255:
    // the table is full only when every nonzero value is in use.
    EXPECT_EQ(ids.size(), 255u);
    EXPECT_EQ(distinct.size(), ids.size());
    EXPECT_EQ(distinct.count(0), 0u) << "0 names no client";
    // Every filler client is removed, so the table is empty again for the later tests.
    for (uint8_t used : ids)
        EXPECT_EQ(Orb5RmClient(used), 0);
    // Waiting on identifier 0 returns 0 at once, which is the same result a stopped or removed
    // client gives below.
    EXPECT_EQ(Orb5WaitMsg(0, nullptr, 1), 0) << "no client has identifier 0";
}

TEST(OrbKitClients, WaitGoesOnUntilTheHostStopsTheClient) {
    OrbKitSetTick(1);
    uint8_t id = 0;
    ASSERT_EQ(Orb5MkClient("waiter", 1, 0, &id), 0);
    // Four spare bytes past ORBKIT_MESSAGE_BYTES, filled with 0xAB, show whether the wait writes
    // beyond the message.
    unsigned char message[ORBKIT_MESSAGE_BYTES + 4];
    std::fill(std::begin(message), std::end(message), 0xAB);
    // A wait that ends while the client is still running returns nonzero and zeroes the whole
    // message, from the first byte to the last.
    EXPECT_NE(Orb5WaitMsg(id, message, 1), 0);
    EXPECT_EQ(message[0], 0);
    EXPECT_EQ(message[ORBKIT_MESSAGE_BYTES - 1], 0);
    EXPECT_EQ(message[ORBKIT_MESSAGE_BYTES], 0xAB) << "exactly the message buffer is written";

    EXPECT_NE(OrbKitStopClient("nobody"), 0);
    ASSERT_EQ(OrbKitStopClient("waiter"), 0);
    // Once the client is stopped by name, the wait returns 0, and it returns 0 again on the next
    // call.
    EXPECT_EQ(Orb5WaitMsg(id, message, 1), 0);
    EXPECT_EQ(Orb5WaitMsg(id, message, 1), 0) << "a stopped client stays stopped";
    EXPECT_EQ(Orb5RmClient(id), 0);
    EXPECT_EQ(Orb5WaitMsg(id, message, 1), 0) << "a removed client has nothing to wait for";
    OrbKitSetTick(5);
}

TEST(OrbKitClients, StoppingWakesABlockedWait) {
    OrbKitSetTick(600000); // a wait that would otherwise block for ten minutes
    uint8_t id = 0;
    ASSERT_EQ(Orb5MkClient("blocked", 1, 0, &id), 0);
    // The promise carries the waiting thread's kernel identity, so AwaitBlocked can confirm the
    // wait is really blocked before the stop; stopping earlier would never test the wake-up.
    std::promise<kelnf::test::KernelThread> started;
    auto wait = std::async(std::launch::async, [id, &started] {
        started.set_value(kelnf::test::KernelThreadId());
        return Orb5WaitMsg(id, nullptr, 1);
    });
    ASSERT_TRUE(kelnf::test::AwaitBlocked(started.get_future().get())) << "the wait never blocked";
    ASSERT_EQ(OrbKitStopClient("blocked"), 0);
    // kLiveness only catches a hang; with the tick at 600000, only the stop can end this wait in
    // time.
    ASSERT_EQ(wait.wait_for(kLiveness), std::future_status::ready);
    EXPECT_EQ(wait.get(), 0);
    EXPECT_EQ(Orb5RmClient(id), 0);
    OrbKitSetTick(5);
}

TEST(OrbKitClients, WaitRemovedReturnsOnceTheClientIsRemoved) {
    uint8_t id = 0;
    ASSERT_EQ(Orb5MkClient("leaving", 1, 0, &id), 0);
    // With a timeout of 1 and the client still registered, the call returns nonzero.
    EXPECT_NE(OrbKitWaitRemoved("leaving", 1), 0) << "still registered: times out";

    std::promise<kelnf::test::KernelThread> started;
    auto removed = std::async(std::launch::async, [&started] {
        started.set_value(kelnf::test::KernelThreadId());
        return OrbKitWaitRemoved("leaving", 600000);
    });
    ASSERT_TRUE(kelnf::test::AwaitBlocked(started.get_future().get())) << "the wait never blocked";
    EXPECT_EQ(Orb5RmClient(id), 0);
    ASSERT_EQ(removed.wait_for(kLiveness), std::future_status::ready);
    EXPECT_EQ(removed.get(), 0);
    // A name that was never registered counts as removed at once, even with a timeout of 0.
    EXPECT_EQ(OrbKitWaitRemoved("never registered", 0), 0);
}

} // namespace
