// Retained state on its way to the broker: one message of a topic in flight, the newest waiting
// behind it in place of every older one.
#include <string>

#include <gtest/gtest.h>

#include "kelhost/mqtt/mqtt_state_outbox.h"

namespace kelnf::test {
namespace {

using kelhost::MqttStateOutbox;

TEST(MqttStateOutbox, AWordThatChangesWhileItsMessageIsInFlightWaitsOnceAsItsNewest) {
    MqttStateOutbox outbox;
    std::string topic, payload;
    outbox.Put("site/east/point/045", "2");
    ASSERT_TRUE(outbox.Next(topic, payload));
    EXPECT_EQ(payload, "2");
    outbox.Handed(topic);
    EXPECT_FALSE(outbox.Next(topic, payload)) << "nothing else waits";

    // Not acknowledged yet: a thousand changes are one message waiting, the last of them.
    for (int word = 0; word < 1000; ++word)
        outbox.Put("site/east/point/045", std::to_string(word));
    outbox.Put("site/east/register/G", "1");
    EXPECT_EQ(outbox.waiting(), 2u);
    EXPECT_EQ(outbox.inFlight(), 1u);
    ASSERT_TRUE(outbox.Next(topic, payload));
    EXPECT_EQ(topic, "site/east/register/G") << "045's message waits for its acknowledgement";
    outbox.Handed(topic);
    EXPECT_FALSE(outbox.Next(topic, payload));

    outbox.Answered("site/east/point/045");
    ASSERT_TRUE(outbox.Next(topic, payload));
    EXPECT_EQ(topic, "site/east/point/045");
    EXPECT_EQ(payload, "999");
    // One that can never be published is gone, not tried again.
    outbox.Dropped(topic);
    EXPECT_FALSE(outbox.Next(topic, payload));
    EXPECT_EQ(outbox.waiting(), 0u);
    EXPECT_EQ(outbox.waitingBytes(), 0u);
}

} // namespace
} // namespace kelnf::test
