// What the broker holds of serve's tree on connecting: only serve's own state and discovery
// topics are taken (the broker may hand over anything), and no more than the bounds.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/mqtt/mqtt_retained_sweep.h"

namespace kelnf::test {
namespace {

using kelhost::MqttRetainedSweep;

TEST(MqttRetainedSweep, TakesOnlyTheSitesStateAndDiscoveryTopics) {
    const MqttRetainedSweep sweep("kelnf/st-marys", true, "homeassistant", "st-marys");
    struct Case {
        std::string topic;
        bool covered;
    };
    // Covered topics: point, trouble, register and link one level under any panel of the root, and
    // discovery topics of the form prefix/component/kelnf_<site>/<object>/config. Not covered:
    // status, event and command topics; extra or empty levels; a root that only begins with the
    // same text, as st-marys-2 does; another site's discovery node; and discovery topics not
    // ending in config.
    const std::vector<Case> cases = {
        {"kelnf/st-marys/east/point/045", true},
        {"kelnf/st-marys/east/trouble/T05", true},
        {"kelnf/st-marys/east/register/G", true},
        {"kelnf/st-marys/east/link", true},
        {"kelnf/st-marys/gone/point/anything", true}, // serve's tree, whatever it holds there
        {"homeassistant/binary_sensor/kelnf_st-marys/east_045/config", true},
        {"homeassistant/sensor/kelnf_st-marys/east_G/config", true},
        {"kelnf/st-marys/status", false}, // serve's own, published at once
        {"kelnf/st-marys/east/event", false},
        {"kelnf/st-marys/east/command/acknowledge", false},
        {"kelnf/st-marys/east/command/result", false},
        {"kelnf/st-marys/east/point/045/more", false},
        {"kelnf/st-marys//point/045", false},
        {"kelnf/st-marys/east/point/", false},
        {"kelnf/st-marys-2/east/point/045", false},
        {"kelnf/other/east/point/045", false},
        {"homeassistant/binary_sensor/kelnf_other/east_045/config", false},
        {"homeassistant/binary_sensor/kelnf_st-marys/east_045/state", false},
        {"homeassistant/status", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sweep.Covers(c.topic), c.covered) << c.topic;
    const MqttRetainedSweep withoutDiscovery("kelnf/st-marys", false, "homeassistant", "st-marys");
    EXPECT_FALSE(withoutDiscovery.Covers("homeassistant/binary_sensor/kelnf_st-marys/east_045/config"));
    // Turning discovery off removes exactly one filter and stops config topics from being covered.
    EXPECT_EQ(withoutDiscovery.Filters().size() + 1, sweep.Filters().size());
}

TEST(MqttRetainedSweep, ABrokerThatHandsOverTooMuchEndsTheSweepWithWhatItHad) {
    struct Case {
        std::string name;
        std::size_t topicBytes; // each topic's length
        std::size_t taken;      // topics kept before the bound
    };
    // 40-byte topics reach kMostTopics before the byte bound. 64 KiB topics reach kMostBytes
    // first, so the count kept is kMostBytes divided by 65536, rounded down.
    const std::vector<Case> cases = {
        {"many short topics", 40, MqttRetainedSweep::kMostTopics},
        {"long topics", 64 * 1024, MqttRetainedSweep::kMostBytes / (64 * 1024)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MqttRetainedSweep sweep("r", false, "homeassistant", "s");
        sweep.Begin(std::chrono::steady_clock::now());
        std::size_t i = 0;
        // Each topic sits under panel "p" of root "r", so the sweep covers it. It is padded with
        // 'x' to the exact length, and its number keeps every topic distinct.
        auto topic = [&](std::size_t n) {
            std::string text = "r/p/point/" + std::to_string(n);
            text.resize(c.topicBytes, 'x');
            return text;
        };
        // Take returns false on the topic that would cross a bound, and that topic is not kept, so
        // i ends at the count taken.
        while (sweep.Take(topic(i)))
            ++i;
        EXPECT_EQ(i, c.taken);
        EXPECT_FALSE(sweep.active());
        EXPECT_TRUE(sweep.overflowed());
        EXPECT_FALSE(sweep.Take(topic(0))) << "nothing more once it ended";
        // Ending on a bound still keeps the topics already taken, and TakeTopics hands all of them
        // over.
        EXPECT_EQ(sweep.TakeTopics().size(), c.taken);
        // The next connection starts afresh.
        sweep.Begin(std::chrono::steady_clock::now());
        EXPECT_TRUE(sweep.active());
        EXPECT_FALSE(sweep.overflowed());
        EXPECT_TRUE(sweep.TakeTopics().empty());
    }
}

} // namespace
} // namespace kelnf::test
