// The operators' page's sessions and its slowing of failed logins, on a clock the test sets.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "kelhost/web/web_sessions.h"

namespace kelnf::test {
namespace {

using kelhost::LoginThrottle;
using kelhost::WebClock;
using kelhost::WebRole;
using kelhost::WebSessions;
using std::chrono::minutes;
using std::chrono::seconds;

const WebClock::time_point kStart{seconds(100000)};

TEST(WebSessions, ASessionIdlesOutButItsLiveViewKeepsItWhileCommandsWantTheUsersOwnHand) {
    WebSessions sessions(minutes(15));
    const std::string token = sessions.Begin("alice", WebRole::Operator, kStart);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_NE(sessions.Begin("alice", WebRole::Operator, kStart), token); // every login its own token
    EXPECT_EQ(sessions.Find("not-a-token", kStart, false), nullptr);

    // Only the live view for an hour: the session stands, but its user has not acted.
    WebClock::time_point now = kStart;
    for (int i = 0; i < 60; ++i) {
        now += minutes(1);
        ASSERT_NE(sessions.Find(token, now, false), nullptr) << i;
    }
    const kelhost::WebSession *session = sessions.Find(token, now, false);
    EXPECT_FALSE(sessions.Active(*session, now));
    EXPECT_NE(session->csrf, token);
    session = sessions.Find(token, now, true);
    EXPECT_TRUE(sessions.Active(*session, now));

    // Nothing for the idle time: gone for good.
    EXPECT_EQ(sessions.Find(token, now + minutes(15), false), nullptr);
    EXPECT_EQ(sessions.Find(token, now, false), nullptr);
}

TEST(WebSessions, AUserRemovedOrGivenAnotherRoleLosesTheSessions) {
    WebSessions sessions(minutes(15));
    const std::string alice = sessions.Begin("alice", WebRole::Operator, kStart);
    const std::string bob = sessions.Begin("bob", WebRole::Viewer, kStart);
    const std::string carol = sessions.Begin("carol", WebRole::Viewer, kStart);
    sessions.Keep({{"alice", WebRole::Viewer}, {"bob", WebRole::Viewer}});
    EXPECT_EQ(sessions.Find(alice, kStart, false), nullptr);
    EXPECT_NE(sessions.Find(bob, kStart, false), nullptr);
    EXPECT_EQ(sessions.Find(carol, kStart, false), nullptr);
}

TEST(WebSessions, SessionsAreBoundedTheLeastRecentlySeenEndingFirst) {
    WebSessions sessions(minutes(15));
    const std::string first = sessions.Begin("alice", WebRole::Viewer, kStart);
    const std::string second = sessions.Begin("alice", WebRole::Viewer, kStart + seconds(1));
    sessions.Find(first, kStart + seconds(2), false);
    for (std::size_t i = 2; i < WebSessions::kMost; ++i)
        sessions.Begin("bob", WebRole::Viewer, kStart + seconds(3));
    EXPECT_EQ(sessions.count(), WebSessions::kMost);
    sessions.Begin("carol", WebRole::Viewer, kStart + seconds(4));
    EXPECT_EQ(sessions.count(), WebSessions::kMost);
    EXPECT_NE(sessions.Find(first, kStart + seconds(4), false), nullptr);
    EXPECT_EQ(sessions.Find(second, kStart + seconds(4), false), nullptr);
}

TEST(LoginThrottle, FailuresDoubleTheWaitPerAddressAndPerUser) {
    LoginThrottle throttle;
    WebClock::time_point now = kStart;
    for (int i = 0; i < LoginThrottle::kFree; ++i) {
        EXPECT_EQ(throttle.Wait("10.0.0.1", "alice", now), WebClock::duration::zero()) << i;
        throttle.Failed("10.0.0.1", "alice", now);
    }
    // From the fourth try: 1 s, then 2 s, 4 s ... from the last failure, for the user from any
    // address, and for the address whatever user it names.
    struct Case {
        const char *address, *user;
    } cases[] = {{"10.0.0.1", "alice"}, {"10.0.0.2", "alice"}, {"10.0.0.1", "bob"}};
    for (const Case &c : cases)
        EXPECT_EQ(throttle.Wait(c.address, c.user, now), seconds(1)) << c.address << " " << c.user;
    EXPECT_EQ(throttle.Wait("10.0.0.2", "bob", now), WebClock::duration::zero());
    now += seconds(1);
    throttle.Failed("10.0.0.1", "alice", now);
    EXPECT_EQ(throttle.Wait("10.0.0.1", "alice", now), seconds(2));
    now += seconds(2);
    throttle.Failed("10.0.0.1", "alice", now);
    EXPECT_EQ(throttle.Wait("10.0.0.1", "alice", now), seconds(4));
    for (int i = 0; i < 30; ++i)
        throttle.Failed("10.0.0.1", "alice", now);
    EXPECT_EQ(throttle.Wait("10.0.0.1", "alice", now), LoginThrottle::kLongestWait);

    // A success forgets the user's count, not the address's; time forgets both.
    throttle.Succeeded("alice");
    EXPECT_EQ(throttle.Wait("10.0.0.2", "alice", now), WebClock::duration::zero());
    EXPECT_EQ(throttle.Wait("10.0.0.1", "carol", now), LoginThrottle::kLongestWait);
    EXPECT_EQ(throttle.Wait("10.0.0.1", "carol", now + LoginThrottle::kForget), WebClock::duration::zero());
}

} // namespace
} // namespace kelnf::test
