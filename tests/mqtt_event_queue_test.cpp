// The events waiting for the broker: sent in order within a window, kept until acknowledged,
// sent again in order after a reconnect, and past the bound replaced by one gap event that says
// exactly which sequence numbers were not sent.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/mqtt/mqtt_event_queue.h"
#include "kelhost/mqtt/mqtt_messages.h"

namespace kelnf::test {
namespace {

using kelhost::MqttEventQueue;

MqttEventQueue Queue(std::size_t capacity, std::size_t replay = 0) {
    MqttEventQueue queue(capacity, "the broker was gone", replay);
    queue.SetGapPayload(&kelhost::GapPayload);
    return queue;
}

void AddEvents(MqttEventQueue &queue, const std::string &panel, uint64_t first, uint64_t last) {
    for (uint64_t sequence = first; sequence <= last; ++sequence)
        queue.Add(panel, sequence, "site/" + panel + "/event", panel + " #" + std::to_string(sequence), "t");
}

// Sends what the window allows, numbering mids from `mid`; the payloads sent, in order.
std::vector<std::string> Send(MqttEventQueue &queue, std::size_t window, int &mid) {
    std::vector<std::string> sent;
    for (MqttEventQueue::Event *event : queue.NextToSend(window)) {
        event->mid = mid++;
        sent.push_back(event->payload);
    }
    return sent;
}

TEST(MqttEventQueue, SendsInOrderWithinTheWindowAndAgainAfterAReconnect) {
    MqttEventQueue queue = Queue(100);
    AddEvents(queue, "east", 1, 5);
    int mid = 1;
    EXPECT_EQ(Send(queue, 3, mid), (std::vector<std::string>{"east #1", "east #2", "east #3"}));
    EXPECT_TRUE(Send(queue, 3, mid).empty()) << "three wait for their acknowledgement";

    // An acknowledgement out of order frees its place in the window, not the queue's front.
    queue.Acknowledged(2);
    EXPECT_EQ(queue.size(), 5u);
    EXPECT_EQ(Send(queue, 3, mid), (std::vector<std::string>{"east #4"}));
    queue.Acknowledged(1);
    EXPECT_EQ(queue.size(), 3u) << "#1 and #2 leave together";

    // The connection goes: what was not acknowledged goes again, in order, before anything new.
    queue.SendAgain();
    AddEvents(queue, "east", 6, 6);
    EXPECT_EQ(Send(queue, 10, mid), (std::vector<std::string>{"east #3", "east #4", "east #5", "east #6"}));
    queue.Acknowledged(999); // a message the queue never held (a retained word's)
    EXPECT_EQ(queue.size(), 4u);
}

TEST(MqttEventQueue, TheLastAcknowledgedGoAgainFirstAfterAReconnect) {
    // A broker killed outright loses what it acknowledged but had not yet delivered or saved.
    MqttEventQueue queue = Queue(100, 2);
    AddEvents(queue, "east", 1, 4);
    int mid = 1;
    Send(queue, 10, mid);
    queue.Acknowledged(1);
    queue.Acknowledged(2);
    queue.Acknowledged(3);
    EXPECT_EQ(queue.size(), 1u);
    queue.SendAgain();
    EXPECT_EQ(Send(queue, 10, mid), (std::vector<std::string>{"east #2", "east #3", "east #4"}))
        << "the last two acknowledged, then the one that was not";
}

TEST(MqttEventQueue, PastTheBoundAPanelsEventsBecomeOneGapEventInTheirPlace) {
    MqttEventQueue queue = Queue(3);
    AddEvents(queue, "east", 1, 3);
    AddEvents(queue, "east", 4, 6); // no room: counted, not kept
    AddEvents(queue, "west", 1, 2);
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.notKept(), 5u);

    int mid = 1;
    Send(queue, 10, mid);
    queue.Acknowledged(1);
    queue.Acknowledged(2);
    queue.Acknowledged(3);
    // Room again: each panel's gap goes first, in its place, then what comes after it.
    AddEvents(queue, "east", 7, 7);
    std::vector<std::string> sent = Send(queue, 10, mid);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[0].find("\"kind\":\"gap\",\"first\":4,\"last\":6,\"count\":3"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("3 events not sent: the broker was gone"), std::string::npos) << sent[0];
    EXPECT_NE(sent[1].find("\"first\":1,\"last\":2,\"count\":2"), std::string::npos) << "west's own gap: " << sent[1];
    EXPECT_EQ(sent[2], "east #7");
}

TEST(MqttEventQueue, AnEventTheBrokerCanNeverTakeGivesWayToAGapAndTheQueueGoesOn) {
    struct Case {
        std::string name;
        bool refusedWhenSent; // by libmosquitto at once, or by the broker's acknowledgement
    };
    for (const Case &c : {Case{"at once", true}, Case{"acknowledged with a refusal", false}}) {
        SCOPED_TRACE(c.name);
        MqttEventQueue queue = Queue(100);
        AddEvents(queue, "east", 1, 3);
        int mid = 1;
        std::vector<MqttEventQueue::Event *> next = queue.NextToSend(10);
        ASSERT_EQ(next.size(), 3u);
        if (c.refusedWhenSent) {
            EXPECT_TRUE(queue.Refuse(next[1], "too large", "t2"));
        } else {
            for (MqttEventQueue::Event *event : next)
                event->mid = mid++;
            EXPECT_TRUE(queue.RefuseSent(2, "too large", "t2"));
            queue.Acknowledged(1);
            queue.Acknowledged(3);
        }
        // In #2's place a gap naming it, sent next; the rest were never held up.
        const int gapMid = mid + (c.refusedWhenSent ? 1 : 0);
        std::vector<std::string> sent = Send(queue, 10, mid);
        ASSERT_FALSE(sent.empty());
        const std::string gap = c.refusedWhenSent ? sent[1] : sent[0];
        EXPECT_NE(gap.find("\"kind\":\"gap\",\"first\":2,\"last\":2,\"count\":1"), std::string::npos) << gap;
        EXPECT_NE(gap.find("1 event not sent: too large"), std::string::npos) << gap;
        EXPECT_EQ(sent.back(), c.refusedWhenSent ? "east #3" : gap);
        // A gap refused in turn is dropped, not replaced again: nothing is left to send for #2.
        EXPECT_FALSE(queue.RefuseSent(gapMid, "too large", "t3"));
        EXPECT_EQ(queue.dropped(), 2u);
        AddEvents(queue, "east", 4, 4);
        std::vector<std::string> rest = Send(queue, 10, mid);
        EXPECT_EQ(rest.back(), "east #4");
        for (const std::string &payload : rest)
            EXPECT_EQ(payload.find("\"first\":2"), std::string::npos) << payload;
    }
}

} // namespace
} // namespace kelnf::test
