// The site's BACnet objects as the looks move them (latching until the panel's reset, the
// panel's own acknowledgements, restored words, a silent link), and the bounds on what a BMS
// may make the gateway hold: confirmed notifications, segmented answers, subscriptions.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kelhost/bacnet/bacnet_objects.h"
#include "kelhost/bacnet/bacnet_subscriptions.h"
#include "kelhost/bacnet/bacnet_transactions.h"
#include "kelnf.h"

namespace kelnf::test {
namespace {

using namespace kelhost::bacnet;
using kelhost::FeedEntry;
using kelhost::PanelLook;

// Every record is stamped with this time; the event check later reads its fraction .120 back as
// second 0 and 12 hundredths.
constexpr const char *kTime = "2026-12-14T10:00:00.120Z";

// The fixture holds a site with a single panel, east, as BACnet instance 1001, and a PanelLook
// that each test fills with records and words before applying it through Look.
class SiteObjects : public ::testing::Test {
  protected:
    SiteObjects() : objects_(Settings(), "campus") {
        kelhost::BacnetPanel panel;
        panel.instance = 1001;
        objects_.SetPanels({{"east", panel}});
        look_.name = "east";
        Look(); // the link is up from the first look
    }
    static kelhost::BacnetSettings Settings() {
        kelhost::BacnetSettings settings;
        settings.enabled = true;
        settings.deviceInstance = 1000;
        settings.network = 5;
        return settings;
    }
    // The panel's record for point 045 (or trouble entry T05): the word after it.
    void Record(const std::string &address, uint16_t word, bool reset = false) {
        FeedEntry entry;
        entry.address = address;
        entry.after = word;
        entry.label = "Stair 2";
        entry.time = kTime;
        entry.reset = reset;
        look_.records.push_back(entry);
        // An address starting with T names a trouble entry whose number follows the T, so T05 sets
        // troubles[5]; any other nonempty address is a point number, so 045 sets points[45]. The
        // record and the after word are both updated, so the look stays consistent.
        if (address[0] == 'T')
            look_.after.troubles[static_cast<std::size_t>(std::stoi(address.substr(1)))] = word;
        else if (!address.empty())
            look_.after.points[static_cast<std::size_t>(std::stoi(address))] = word;
    }
    // Only the records are cleared after Apply; the after words stay, so each later look carries
    // the state that earlier looks left.
    std::vector<ObjectChange> Look() {
        look_.fed = true;
        std::vector<ObjectChange> changes;
        objects_.Apply(look_, kTime, changes);
        look_.records.clear();
        return changes;
    }
    // The result of PointOf is dereferenced unchecked, so the instance must be one the first panel
    // has: a point number, or kTroubleInstanceBase plus a trouble number.
    const SafetyPoint &Point(uint32_t instance) { return *objects_.PointOf(objects_.panels()[0], instance); }

    BacnetObjects objects_;
    PanelLook look_;
};

TEST_F(SiteObjects, APointLatchesWhatThePanelReportedUntilItsReset) {
    struct Step {
        const char *what;
        uint16_t word;
        bool reset;
        LifeSafetyState present;
        LifeSafetyState tracking;
        EventState event;
    };
    // present latches the strongest state the panel reported until a reset record arrives with the
    // word clear, while tracking follows the latest word; the last step shows that a reset does
    // not clear a point whose word still stands.
    const Step steps[] = {
        {"pre-alarm", KEL_POINT_PRE_ALARM, false, LifeSafetyState::PreAlarm, LifeSafetyState::PreAlarm,
         EventState::Offnormal},
        {"alarm", KEL_POINT_ALARM | KEL_POINT_PRE_ALARM, false, LifeSafetyState::Alarm, LifeSafetyState::Alarm,
         EventState::LifeSafetyAlarm},
        {"alarm and trouble", KEL_POINT_ALARM | KEL_POINT_TROUBLE, false, LifeSafetyState::FaultAlarm,
         LifeSafetyState::FaultAlarm, EventState::LifeSafetyAlarm},
        {"trouble alone: the alarm stays latched", KEL_POINT_TROUBLE, false, LifeSafetyState::FaultAlarm,
         LifeSafetyState::Fault, EventState::LifeSafetyAlarm},
        {"cleared: still latched", 0, false, LifeSafetyState::Alarm, LifeSafetyState::Quiet,
         EventState::LifeSafetyAlarm},
        {"the panel's reset", 0, true, LifeSafetyState::Quiet, LifeSafetyState::Quiet, EventState::Normal},
        {"a monitor alarm", KEL_POINT_MONITOR_ALARM, false, LifeSafetyState::Alarm, LifeSafetyState::Alarm,
         EventState::LifeSafetyAlarm},
        {"reset while it stands", KEL_POINT_MONITOR_ALARM, true, LifeSafetyState::Alarm, LifeSafetyState::Alarm,
         EventState::LifeSafetyAlarm},
    };
    // Each step adds one record for point 045 and applies it, and the expectations hold after that
    // look.
    for (const Step &step : steps) {
        Record("045", step.word, step.reset);
        Look();
        const SafetyPoint &point = Point(45);
        EXPECT_EQ(point.present, step.present) << step.what;
        EXPECT_EQ(point.tracking, step.tracking) << step.what;
        EXPECT_EQ(point.eventState, step.event) << step.what;
    }
}

TEST_F(SiteObjects, AnAlarmBetweenTwoLooksIsAnEventAtTheRecordsTimeEvenWhenItClearsBeforeTheNext) {
    Record("045", KEL_POINT_ALARM);
    // The alarm clears within the same look, yet the change list still reports it as an event.
    Record("045", 0);
    const std::vector<ObjectChange> changes = Look();
    ASSERT_FALSE(changes.empty());
    EXPECT_TRUE(changes.front().event);
    // Object type 21 with instance 45 is point 045, since point instances are the point numbers.
    EXPECT_EQ(changes.front().object, (ObjectId{21, 45}));
    EXPECT_EQ(changes.front().fromState, EventState::Normal);
    EXPECT_EQ(changes.front().time.second, 0);
    EXPECT_EQ(changes.front().time.hundredths, 12);
    const SafetyPoint &point = Point(45);
    EXPECT_EQ(point.present, LifeSafetyState::Alarm);
    EXPECT_FALSE(point.acked[kToOffnormal]) << "an alarm awaits its acknowledgement";
    EXPECT_TRUE(point.stamps[kToOffnormal].known);
}

TEST_F(SiteObjects, ThePanelsOwnAcknowledgementAcknowledgesTheEvent) {
    Record("045", KEL_POINT_ALARM);
    Look();
    // The panel's acknowledged bit alone sets acked for the to-offnormal transition.
    Record("045", KEL_POINT_ALARM | KEL_POINT_ALARM_ACKED);
    Look();
    EXPECT_TRUE(Point(45).acked[kToOffnormal]);
    Record("T05", KEL_TROUBLE_ACTIVE);
    Look();
    // Trouble entry T05 is the point at kTroubleInstanceBase + 5; an active trouble is a fault,
    // and its to-fault transition stays unacknowledged until the panel's acked bit arrives.
    EXPECT_EQ(Point(kTroubleInstanceBase + 5).present, LifeSafetyState::Fault);
    EXPECT_FALSE(Point(kTroubleInstanceBase + 5).acked[kToFault]);
    Record("T05", KEL_TROUBLE_ACTIVE | KEL_TROUBLE_ACKED);
    Look();
    EXPECT_TRUE(Point(kTroubleInstanceBase + 5).acked[kToFault]);
}

TEST_F(SiteObjects, RestoredWordsAreMarkedUntilThePanelConfirmsThem) {
    auto restored = std::make_shared<kelhost::KnownWords>();
    (*restored)["045"] = {KEL_POINT_ALARM, "alarm 045 smoke Stair 2", "2026-12-14T09:00:00.000Z"};
    look_.restored = restored;
    // No record carries this word, so it is set in the after words by hand.
    look_.after.points[45] = KEL_POINT_ALARM;
    Look();
    EXPECT_TRUE(Point(45).restored);
    EXPECT_EQ(Point(45).present, LifeSafetyState::Alarm);
    EXPECT_EQ(Point(45).label, "alarm 045 smoke Stair 2");
    // Once the restored words are gone and a real record arrives, the point loses its restored
    // mark, and a change is reported even though its state stays Alarm.
    look_.restored.reset();
    Record("045", KEL_POINT_ALARM);
    const std::vector<ObjectChange> changes = Look();
    EXPECT_FALSE(Point(45).restored);
    EXPECT_FALSE(changes.empty()) << "subscribers hear that it is confirmed";
}

TEST_F(SiteObjects, ASilentLinkTouchesEveryObjectAndFaultsTheZoneOnce) {
    look_.linkOk = false;
    const std::vector<ObjectChange> changes = Look();
    EXPECT_FALSE(objects_.panels()[0].linkOk);
    std::size_t events = 0;
    for (const ObjectChange &change : changes)
        events += change.event ? 1 : 0;
    EXPECT_EQ(events, 1u) << "the zone's fault, not one event per object";
    // Every point and every trouble entry yields a change, so the list holds at least as many
    // entries as both counts together, yet only the zone's change is an event.
    EXPECT_GE(changes.size(), static_cast<std::size_t>(KEL_POINT_COUNT + KEL_TROUBLE_COUNT));
    EXPECT_EQ(objects_.panels()[0].zone.eventState, EventState::Fault);
    // The second of the status flags, the fault flag, is set on a point while its link is down.
    EXPECT_TRUE(StatusFlags(Point(10), false)[1]);
    look_.linkOk = true;
    // Bringing the link back returns the zone to Normal.
    Look();
    EXPECT_EQ(objects_.panels()[0].zone.eventState, EventState::Normal);
}

TEST_F(SiteObjects, APanelKeptByAReloadKeepsItsStateAndRecipients) {
    Record("045", KEL_POINT_ALARM);
    Look();
    // A default recipient is added straight to the panel so the test can check that it survives
    // the reload.
    objects_.panels()[0].recipients.push_back(Recipient{});
    const uint32_t revision = objects_.databaseRevision();
    kelhost::BacnetPanel east, west;
    east.instance = 1001;
    west.instance = 1002;
    // West is listed first, so the kept east panel moves to index 1 and carries its points and
    // recipients with it.
    objects_.SetPanels({{"west", west}, {"east", east}});
    ASSERT_EQ(objects_.panels().size(), 2u);
    EXPECT_EQ(objects_.PanelOfInstance(1001), 1);
    EXPECT_EQ(objects_.panels()[1].points[45].present, LifeSafetyState::Alarm);
    EXPECT_EQ(objects_.panels()[1].recipients.size(), 1u);
    EXPECT_GT(objects_.databaseRevision(), revision) << "the object lists changed";
}

// Builds a six-octet BACnet/IP address; peers built with different last values differ only in the
// fourth octet.
Peer PeerAt(uint8_t last) {
    Peer peer;
    peer.bip.length = 6;
    peer.bip.octets = {10, 0, 0, last, 0xBA, 0xC0};
    return peer;
}

TEST(BacnetBounds, ABmsThatNeverAnswersCostsABoundedRetryAndHoldsUpNoOtherPeer) {
    std::size_t framed = 0;
    // The framing callback counts each call and returns the APDU itself as the datagram, so
    // datagram[2] below is the third octet of the APDU.
    Transactions transactions([&](const Peer &peer, int, const std::vector<uint8_t> &apdu, bool) {
        ++framed;
        return Outgoing{peer.bip, apdu};
    });
    const auto start = Clock::now();
    std::vector<Outgoing> out;
    // Of the 40 requests to peer 1, only kPendingPerPeer stay pending; the rest are given up at
    // once, and peer 2 still gets its own slot.
    for (int i = 0; i < 40; ++i)
        transactions.Request(PeerAt(1), 0, 2, {0x09, 0x01}, start, out);
    transactions.Request(PeerAt(2), 0, 2, {0x09, 0x01}, start, out);
    EXPECT_EQ(transactions.pending(), Transactions::kPendingPerPeer + 1);
    EXPECT_EQ(transactions.givenUp(), 40 - Transactions::kPendingPerPeer);
    // The other peer answers; the silent one is retried, then given up.
    transactions.Answered(PeerAt(2), out.back().datagram[2]);
    out.clear();
    auto now = start;
    // Over kTries + 1 timeouts each pending request is resent until it has been sent kTries times
    // in all, counting the first send, so out collects kTries - 1 resends for each before all of
    // them are given up.
    for (int round = 0; round < Transactions::kTries + 1; ++round) {
        now += Transactions::kTimeout;
        transactions.Tick(now, out);
    }
    EXPECT_EQ(out.size(), Transactions::kPendingPerPeer * (Transactions::kTries - 1)) << "each retried, no more";
    EXPECT_EQ(transactions.pending(), 0u);
    // With nothing pending there is no deadline, and NextDeadline returns the clock's maximum time
    // point.
    EXPECT_EQ(transactions.NextDeadline(), Clock::time_point::max());
}

TEST(BacnetBounds, ASegmentedAnswerFollowsItsAcknowledgementsAndIsBoundedPerPeer) {
    Transactions transactions([](const Peer &peer, int, const std::vector<uint8_t> &apdu, bool) {
        return Outgoing{peer.bip, apdu};
    });
    // With 50 octets per APDU, 45 are left for data, so 1000 octets take 22 full segments (990
    // octets) and a 23rd segment of 10.
    const std::vector<uint8_t> data(1000, 0x55);
    std::vector<Outgoing> out;
    uint8_t reason = 0;
    // 50 octets an APDU: 45 of data a segment, 23 segments; two segments accepted are too few.
    EXPECT_FALSE(transactions.Segmented(PeerAt(1), 0, 7, 14, data, 50, 1, Clock::now(), out, reason));
    EXPECT_EQ(reason, 1);
    ASSERT_TRUE(transactions.Segmented(PeerAt(1), 0, 7, 14, data, 50, 0, Clock::now(), out, reason));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].datagram[0], 0x3C) << "a segmented ComplexAck, more follows";
    EXPECT_EQ(out[0].datagram[2], 0) << "sequence 0";
    std::size_t sent = 1;
    // Each acknowledgement of sequence n sends segment n + 1, until the answer is complete and
    // Segmenting turns false.
    for (uint8_t sequence = 0; transactions.Segmenting(PeerAt(1), 7); ++sequence) {
        out.clear();
        transactions.SegmentAcked(PeerAt(1), 7, sequence, false, Clock::now(), out);
        sent += out.size();
        if (!out.empty()) {
            EXPECT_EQ(out[0].datagram[2], sequence + 1);
        }
    }
    EXPECT_EQ(sent, 23u);
    EXPECT_EQ(out.empty() ? 0 : out.back().datagram[0], 0) << "the last had no more-follows";
    // Peer 2 may hold kSegmentedPerPeer segmented answers at once, and one more is refused.
    for (uint8_t id = 0; id < Transactions::kSegmentedPerPeer; ++id)
        EXPECT_TRUE(transactions.Segmented(PeerAt(2), 0, id, 14, data, 50, 0, Clock::now(), out, reason));
    EXPECT_FALSE(transactions.Segmented(PeerAt(2), 0, 99, 14, data, 50, 0, Clock::now(), out, reason));
    EXPECT_EQ(reason, 9) << "out-of-resources";
}

TEST(BacnetBounds, SubscriptionsRenewInPlaceAndStopAtTheirBoundPerPeer) {
    Subscriptions subscriptions;
    Subscription subscription;
    subscription.peer = PeerAt(1);
    subscription.device = 1001;
    // These adds fill peer 1's quota with kPerPeer distinct objects.
    for (uint32_t instance = 0; instance < Subscriptions::kPerPeer; ++instance) {
        subscription.object = {21, instance};
        ASSERT_TRUE(subscriptions.Add(subscription));
    }
    EXPECT_TRUE(subscriptions.Add(subscription)) << "the same one again renews it";
    subscription.object = {22, 1};
    EXPECT_FALSE(subscriptions.Add(subscription));
    subscription.peer = PeerAt(2);
    EXPECT_TRUE(subscriptions.Add(subscription)) << "another peer has room of its own";
    EXPECT_EQ(subscriptions.size(), Subscriptions::kPerPeer + 1);
    EXPECT_EQ(subscriptions.CountOn(1001), Subscriptions::kPerPeer + 1);
    // This renews peer 1's existing subscription to {21, 7} in place with an expiry of now, so
    // Expire one second later removes just that one, taking the total from kPerPeer + 1 down to
    // kPerPeer.
    subscription.expires = Clock::now();
    subscription.object = {21, 7};
    subscription.peer = PeerAt(1);
    subscriptions.Add(subscription);
    subscriptions.Expire(Clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(subscriptions.size(), Subscriptions::kPerPeer);
    subscription.peer = PeerAt(2);
    subscription.object = {22, 1};
    // The first cancel removes peer 2's subscription, and a second cancel finds nothing to remove.
    EXPECT_TRUE(subscriptions.Cancel(subscription));
    EXPECT_FALSE(subscriptions.Cancel(subscription));
}

} // namespace
} // namespace kelnf::test
