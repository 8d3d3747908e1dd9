// kelhost serve publishing a site on a real MQTT broker: Debian's mosquitto started here on a
// free loopback port, panelsim panels, and paho (tests/clients/mqtt_client.py) as the clients
// that read and command, sharing no code with serve. Brokers are killed and come back, users are
// held to an ACL, TLS is checked, and two gateways reach a central broker through bridges.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/mqtt/mqtt_publisher.h"
#include "support/child_process.h"
#include "support/fake_mqtt_broker.h"
#include "support/file_text.h"
#include "support/journal_file.h"
#include "support/mqtt_broker.h"
#include "support/mqtt_client.h"
#include "support/served_site.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

uint64_t NumberIn(const std::string &payload, const std::string &key) {
    const std::string field = "\"" + key + "\":";
    const std::size_t at = payload.find(field);
    return at == std::string::npos ? 0 : std::strtoull(payload.c_str() + at + field.size(), nullptr, 10);
}

// The sequence numbers the events on `topic` account for, in the order they came, each once
// (QoS 1 may bring an event twice): an event's own, and each number a gap event names. Gap
// events also go to `gaps`.
std::vector<uint64_t> Accounted(const std::vector<MqttMessage> &messages, const std::string &topic,
                                std::vector<std::string> &gaps) {
    std::vector<uint64_t> numbers;
    std::set<uint64_t> seen;
    auto add = [&](uint64_t sequence) {
        if (seen.insert(sequence).second)
            numbers.push_back(sequence);
    };
    for (const MqttMessage &message : messages) {
        if (message.topic != topic)
            continue;
        if (message.payload.find("\"kind\":\"gap\"") == std::string::npos) {
            add(NumberIn(message.payload, "sequence"));
            continue;
        }
        gaps.push_back(message.payload);
        const uint64_t first = NumberIn(message.payload, "first"), last = NumberIn(message.payload, "last");
        // A gap that miscounts is left out whole, so the numbers it should cover show missing.
        if (first == 0 || last < first || NumberIn(message.payload, "count") != last - first + 1)
            continue;
        for (uint64_t sequence = first; sequence <= last; ++sequence)
            add(sequence);
    }
    return numbers;
}

std::vector<uint64_t> OneTo(uint64_t count) {
    std::vector<uint64_t> numbers;
    for (uint64_t i = 1; i <= count; ++i)
        numbers.push_back(i);
    return numbers;
}

uint64_t HighestSeen(const MqttClient &client, const std::string &topic) {
    uint64_t highest = 0;
    for (const MqttMessage &message : client.On(topic))
        highest = std::max(highest, NumberIn(message.payload, "sequence"));
    return highest;
}

struct MqttPanel {
    std::string name;
    std::string commands = "[]";
};

// A site served with an [mqtt] table of `mqttTable`'s lines, its panels units 1, 2, ... in order,
// each simulated by panelsim.
SiteSetup MqttSite(const std::string &name, const std::vector<MqttPanel> &panels, const std::string &mqttTable,
                   bool journaled = false, std::vector<std::string> serveArguments = {}) {
    SiteSetup setup;
    setup.name = name;
    int unit = 0;
    for (const MqttPanel &panel : panels)
        setup.panels.push_back({panel.name, ++unit, panel.commands});
    setup.mqtt = mqttTable;
    setup.journaled = journaled;
    setup.arguments = std::move(serveArguments);
    return setup;
}

bool WaitConnected(ServedSite &site) { return site.serve().WaitForOutput("mqtt: connected to", 0, kLongWait) >= 0; }

std::string UrlTable(const std::string &url) { return "url = \"" + url + "\"\n"; }

// Records from..to-1 of a panel, alternately an alarm and a clear of point 45, in chunks of 50
// that serve has each printed before the next is written: the driver's feed never overflows.
void Stream(ServedSite &site, const std::string &panel, int from, int to) {
    for (int i = from; i < to; ++i) {
        site.panel(panel).WriteLine(i % 2 == 0 ? "alarm 45" : "clear-alarm 45");
        if ((i + 1) % 50 == 0 || i + 1 == to) {
            ASSERT_GE(site.serve().WaitForOutput(panel + ": #" + std::to_string(i + 1) + " ", 0, kLongWait), 0)
                << site.Transcripts();
        }
    }
}

TEST(KelhostMqtt, AnAlarmArrivesAsAnEventAndAsRetainedStateWhichAClearRemoves) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    ServedSite site(MqttSite("test-site", {{"east"}, {"west"}}, UrlTable(broker.url())));
    ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
    MqttClient live(broker.port(), {"kelnf/test-site/#"});
    ASSERT_TRUE(live.Subscribed()) << live.Transcript();
    const std::string west = "kelnf/test-site/west/";

    site.panel("west").WriteLine("alarm 45 monitor Stair 2");
    EXPECT_TRUE(live.WaitFor(west + "event", {"\"sequence\":1,", "\"kind\":\"record\"", "Stair 2"}))
        << live.Transcript() << site.Transcripts();
    EXPECT_TRUE(live.WaitFor(west + "point/045", {"\"word\":2,", "Stair 2"})) << live.Transcript();
    EXPECT_TRUE(live.WaitFor(west + "link", {"\"up\":true"})) << live.Transcript();

    // A client that comes later finds the state (and only the state) kept at the broker.
    MqttClient late(broker.port(), {"kelnf/test-site/#"}, {"--marker"});
    ASSERT_TRUE(late.Ready()) << late.Transcript();
    std::map<std::string, std::string> retained; // live messages may come meanwhile: left out
    for (const MqttMessage &message : late.Messages())
        if (message.retained)
            retained[message.topic] = message.payload;
    EXPECT_EQ(retained["kelnf/test-site/status"], "online");
    EXPECT_NE(retained[west + "point/045"].find("\"bits\":[\"monitor alarm\"]"), std::string::npos)
        << retained[west + "point/045"];
    EXPECT_NE(retained[west + "point/045"].find("Stair 2"), std::string::npos);
    EXPECT_NE(retained[west + "link"].find("\"up\":true"), std::string::npos);
    EXPECT_EQ(retained.count(west + "event"), 0u) << "events are not kept";
    EXPECT_EQ(retained.count("kelnf/test-site/east/point/045"), 0u) << "west's alarm is not east's";

    // The clear takes the kept message away.
    site.panel("west").WriteLine("clear-alarm 45 monitor Stair 2");
    EXPECT_TRUE(live.WaitFor(west + "event", {"\"sequence\":2,"})) << live.Transcript();
    EXPECT_TRUE(live.WaitFor(west + "point/045", {""})) << live.Transcript();
    MqttClient after(broker.port(), {"kelnf/test-site/#"}, {"--marker"});
    ASSERT_TRUE(after.Ready()) << after.Transcript();
    EXPECT_TRUE(after.On(west + "point/045").empty()) << after.Transcript();
    EXPECT_FALSE(after.On(west + "link").empty()) << after.Transcript();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
}

TEST(KelhostMqtt, AServeThatEndsLeavesItsSiteOfflineKilledOrNot) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    struct Case {
        std::string site;
        int signal;
    };
    // Killed, serve cannot say it: the broker publishes its will. Stopped, it says it itself.
    for (const Case &c : {Case{"killed", SIGKILL}, Case{"stopped", SIGTERM}}) {
        SCOPED_TRACE(c.site);
        const std::string status = "kelnf/" + c.site + "/status";
        ServedSite site(MqttSite(c.site, {{"east"}}, UrlTable(broker.url())));
        ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
        MqttClient watcher(broker.port(), {status});
        ASSERT_TRUE(watcher.Subscribed()) << watcher.Transcript();
        EXPECT_TRUE(watcher.WaitFor(status, {"online"})) << watcher.Transcript();
        if (c.signal == SIGTERM) {
            EXPECT_TRUE(site.Stop()) << site.Transcripts();
        } else {
            site.serve().Signal(c.signal);
            EXPECT_GE(site.serve().Wait(kLongWait), 0);
        }
        EXPECT_TRUE(watcher.WaitFor(status, {"offline"})) << watcher.Transcript();
        MqttClient late(broker.port(), {status}, {"--marker"});
        ASSERT_TRUE(late.Ready()) << late.Transcript();
        ASSERT_EQ(late.Messages().size(), 1u) << late.Transcript();
        EXPECT_EQ(late.Messages()[0].payload, "offline");
        EXPECT_TRUE(late.Messages()[0].retained);
    }
}

TEST(KelhostMqtt, ABrokerKilledMidBurstLosesNoEventOrSaysExactlyWhichItCouldNotKeep) {
    // The broker keeps its store (saved on every change) so the subscriber's session, and what
    // waited in it, outlive the kill; serve sends again all the broker had not acknowledged.
    // mosquitto may acknowledge an event and be killed before it has passed it on or saved it:
    // serve sends its last 1000 acknowledged events again first after reconnecting, and the
    // subscriber drops the copies by sequence number, so the check below finds every one.
    struct Case {
        std::string queue; // the [mqtt] table's queue; "" the default, 10000
        std::size_t waiting; // events serve holds at least when the broker is back
        bool gap;
    };
    for (const Case &c : {Case{"", 700, false}, Case{"100", 100, true}}) {
        SCOPED_TRACE("queue " + c.queue);
        MqttBrokerOptions options;
        options.persistent = true;
        MqttBroker broker(options);
        ASSERT_TRUE(broker.running()) << broker.Transcript();
        ServedSite site(MqttSite("test-site", {{"east"}},
                      UrlTable(broker.url()) + (c.queue.empty() ? "" : "queue = " + c.queue + "\n")));
        ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
        const std::string events = "kelnf/test-site/east/event";
        MqttClient subscriber(broker.port(), {events}, {"--id", "burst-reader", "--persistent"});
        ASSERT_TRUE(subscriber.Subscribed()) << subscriber.Transcript();
        ASSERT_TRUE(Until([&] { return std::filesystem::exists(broker.storeFile()); }, kLongWait))
            << "the session is in the store";

        // Killed while serve still sends the first 300, the other 700 coming while it is gone.
        ASSERT_NO_FATAL_FAILURE(Stream(site, "east", 0, 300));
        broker.Kill();
        ASSERT_NO_FATAL_FAILURE(Stream(site, "east", 300, 1000));
        const int lost = site.serve().WaitForOutput("mqtt: connection lost", 0, kLongWait);
        EXPECT_GE(lost, 0) << site.Transcripts();
        ASSERT_TRUE(broker.Start()) << broker.Transcript();
        const int back = site.serve().WaitForOutput(
            "mqtt: connected to", static_cast<std::size_t>(std::max(lost, 0)), kLongWait);
        ASSERT_GE(back, 0) << site.Transcripts();
        // What came while the broker was gone waited in serve, up to its bound.
        const std::string line = site.serve().OutputLines()[static_cast<std::size_t>(back)];
        const std::size_t waiting = line.rfind("; ");
        ASSERT_NE(waiting, std::string::npos) << line;
        EXPECT_GE(std::stoul(line.substr(waiting + 2)), c.waiting) << line;

        std::vector<std::string> gaps;
        EXPECT_TRUE(Until([&] { return Accounted(subscriber.Messages(), events, gaps).size() >= 1000; },
                          std::chrono::seconds(300)))
            << subscriber.Transcript() << site.Transcripts() << broker.Transcript();
        gaps.clear();
        EXPECT_EQ(Accounted(subscriber.Messages(), events, gaps), OneTo(1000)) << subscriber.Transcript();
        if (c.gap) {
            // Gaps in their places for what the bound left out, the newest ending at the last
            // (a broker slow to acknowledge may have made a bound of 100 overflow before too).
            ASSERT_FALSE(gaps.empty()) << subscriber.Transcript();
            EXPECT_EQ(NumberIn(gaps.back(), "last"), 1000u) << gaps.back();
            EXPECT_NE(gaps.back().find("not sent: 100 events waited for the broker already"), std::string::npos)
                << gaps.back();
        } else {
            EXPECT_TRUE(gaps.empty()) << gaps.front();
        }
        EXPECT_TRUE(site.Stop()) << site.Transcripts();
    }
}

TEST(KelhostMqtt, TheBrokersUsersAndTheSitesListDecideWhichCommandsRun) {
    MqttBrokerOptions options;
    options.users = {{"kelnf", "serve-secret"}, {"viewer", "viewer-secret"}, {"operator", "operator-secret"}};
    options.acl = "user kelnf\ntopic readwrite kelnf/#\ntopic write kelnf-reply/#\n"
                  "user viewer\ntopic read kelnf/#\ntopic read kelnf-reply/#\n"
                  "user operator\ntopic read kelnf/#\ntopic write kelnf/+/+/command/acknowledge\n";
    MqttBroker broker(options);
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    TemporaryFolder secrets;
    WriteFile(secrets.Path("password"), "serve-secret\n");
    ServedSite site(MqttSite("test-site", {{"east", "[\"acknowledge\"]"}, {"west"}},
                  "url = \"mqtt://kelnf@127.0.0.1:" + std::to_string(broker.port()) + "\"\npassword_file = \"" +
                      secrets.Path("password") + "\"\n"));
    ASSERT_TRUE(WaitConnected(site)) << site.Transcripts() << broker.Transcript();
    const std::string root = "kelnf/test-site/";
    MqttClient watcher(broker.port(), {root + "#", "kelnf-reply/#"},
                       {"--user", "viewer", "--password", "viewer-secret", "--v5"});
    ASSERT_TRUE(watcher.Subscribed()) << watcher.Transcript();

    // The viewer's command: the broker answers it but passes it on to no one. It is answered
    // before the operator's is sent, so had it reached serve its result would come first.
    std::string transcript;
    EXPECT_TRUE(Publish(broker.port(), {"--user", "viewer", "--password", "viewer-secret"},
                        root + "east/command/acknowledge", "", &transcript))
        << transcript;
    // The operator's, as an MQTT 5 request: the answer also goes to its response topic with its
    // correlation data.
    EXPECT_TRUE(Publish(broker.port(),
                        {"--user", "operator", "--password", "operator-secret", "--response-topic",
                         "kelnf-reply/operator", "--correlation", "request-7"},
                        root + "east/command/acknowledge", "", &transcript))
        << transcript;
    EXPECT_TRUE(watcher.WaitFor("kelnf-reply/operator", {"\"command\":\"acknowledge\"", "\"status\":\"done\""}))
        << watcher.Transcript() << site.Transcripts();
    EXPECT_GE(site.panel("east").WaitForOutput("~L"), 0) << site.Transcripts();
    // west allows no command: serve refuses what the broker let through.
    EXPECT_TRUE(Publish(broker.port(), {"--user", "operator", "--password", "operator-secret"},
                        root + "west/command/acknowledge", "", &transcript))
        << transcript;
    EXPECT_TRUE(watcher.WaitFor(root + "west/command/result", {"\"status\":\"refused\""})) << watcher.Transcript();

    const std::vector<MqttMessage> replies = watcher.On("kelnf-reply/operator");
    ASSERT_EQ(replies.size(), 1u) << watcher.Transcript();
    EXPECT_EQ(replies[0].correlation, "request-7");
    const std::vector<MqttMessage> results = watcher.On(root + "east/command/result");
    ASSERT_EQ(results.size(), 1u) << "the viewer's command never ran\n" << watcher.Transcript();
    EXPECT_NE(results[0].payload.find("\"status\":\"done\""), std::string::npos) << results[0].payload;
    int acknowledges = 0;
    for (const std::string &line : site.panel("east").OutputLines())
        acknowledges += line == "~L";
    EXPECT_EQ(acknowledges, 1) << site.Transcripts();
    for (const std::string &line : site.panel("west").OutputLines())
        EXPECT_NE(line, "~L");
    EXPECT_TRUE(broker.WaitForLog("Denied PUBLISH from")) << broker.Transcript();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
}

TEST(KelhostMqtt, ARequestsResponseTopicNeverMakesServePublishInItsOwnTree) {
    // alice may acknowledge and silence only; east allows reset too. Were an answer published on
    // a response topic in serve's tree, serve (allowed to write there) would write alice's reset
    // for her, fake a point's state, or say its site is something else.
    MqttBrokerOptions options;
    options.users = {{"kelnf", "serve-secret"}, {"alice", "alice-secret"}, {"watcher", "watcher-secret"}};
    options.acl = "user kelnf\ntopic readwrite kelnf/test-site/#\ntopic write kelnf-reply/#\n"
                  "user alice\ntopic read kelnf/#\ntopic write kelnf/+/+/command/acknowledge\n"
                  "topic write kelnf/+/+/command/silence\ntopic read kelnf-reply/alice/#\n"
                  "user watcher\ntopic read #\n";
    MqttBroker broker(options);
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    TemporaryFolder secrets;
    WriteFile(secrets.Path("password"), "serve-secret\n");
    ServedSite site(MqttSite("test-site", {{"east", "[\"acknowledge\", \"silence\", \"reset\"]"}},
                  "url = \"mqtt://kelnf@127.0.0.1:" + std::to_string(broker.port()) + "\"\npassword_file = \"" +
                      secrets.Path("password") + "\"\n",
                  true));
    ASSERT_TRUE(WaitConnected(site)) << site.Transcripts() << broker.Transcript();
    const std::string root = "kelnf/test-site/";
    MqttClient watcher(broker.port(), {"kelnf/#", "kelnf-reply/#"},
                       {"--user", "watcher", "--password", "watcher-secret", "--v5"});
    ASSERT_TRUE(watcher.Subscribed()) << watcher.Transcript();
    auto request = [&](const std::string &command, const std::string &responseTopic, const std::string &payload) {
        std::vector<std::string> arguments = {"--user", "alice", "--password", "alice-secret"};
        if (!responseTopic.empty())
            arguments.insert(arguments.end(), {"--response-topic", responseTopic, "--correlation", "request-9"});
        std::string transcript;
        EXPECT_TRUE(Publish(broker.port(), arguments, root + "east/command/" + command, payload, &transcript))
            << transcript;
    };

    struct Refused {
        std::string command, responseTopic, payload, why;
    };
    const std::vector<Refused> refused = {
        {"acknowledge", root + "east/command/reset", "",
         "its response topic \"" + root + "east/command/reset\" is not under kelnf-reply/"},
        {"silence", root + "east/point/045", "", "its response topic \"" + root + "east/point/045\" is not under kelnf-reply/"},
        {"acknowledge", root + "status", "", "its response topic \"" + root + "status\" is not under kelnf-reply/"},
        {"silence", "", std::string(2000, 'x'), "its payload of 2000 bytes is more than 1024"},
    };
    for (const Refused &r : refused)
        request(r.command, r.responseTopic, r.payload);
    // Commands run in the order they come: once this one is answered, the ones before it are done.
    request("acknowledge", "kelnf-reply/alice/last", "");
    EXPECT_TRUE(watcher.WaitFor("kelnf-reply/alice/last", {"\"command\":\"acknowledge\"", "\"status\":\"done\""}))
        << watcher.Transcript() << site.Transcripts();
    EXPECT_GE(site.panel("east").WaitForOutput("~L"), 0) << site.Transcripts();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();

    std::map<std::string, int> sent; // what reached the panel
    for (const std::string &line : site.panel("east").OutputLines())
        ++sent[line];
    EXPECT_EQ(sent["~N"], 0) << "no reset, ever\n" << site.Transcripts();
    EXPECT_EQ(sent["~M"], 0) << site.Transcripts();
    EXPECT_EQ(sent["~L"], 1) << site.Transcripts();
    const std::vector<MqttMessage> answers = watcher.On("kelnf-reply/alice/last");
    ASSERT_EQ(answers.size(), 1u) << watcher.Transcript();
    EXPECT_EQ(answers[0].correlation, "request-9");
    for (const MqttMessage &message : watcher.Messages()) {
        const bool answer = message.payload.find("\"command\":") != std::string::npos;
        EXPECT_FALSE(answer && message.topic != root + "east/command/result" && message.topic != "kelnf-reply/alice/last")
            << "an answer where a request asked for it: " << message.topic << " " << message.payload;
        EXPECT_NE(message.topic, root + "east/command/reset") << message.payload;
    }
    // Each refusal printed with its reason, and journaled as a refused command from mqtt.
    for (const Refused &r : refused)
        EXPECT_EQ(site.Printed("east: mqtt: " + r.command + " refused: " + r.why).size(), 1u)
            << r.why << "\n" << site.Transcripts();
    EXPECT_EQ(QueryJournal(site.journal(), "SELECT address, source, result FROM events WHERE kind = 'command' "
                                           "ORDER BY id"),
              (Rows{{"!A", "mqtt", "1"}, {"!S", "mqtt", "1"}, {"!A", "mqtt", "1"}, {"!S", "mqtt", "1"},
                    {"!A", "mqtt", "0"}}));
}

TEST(KelhostMqtt, AMessageTheBrokerCanNeverTakeIsDroppedAndTheRestGoOn) {
    // The broker takes packets of 450 bytes at most (and says so in its CONNACK): a panel's event
    // whose record is all control bytes (each six in JSON) and every discovery message are
    // larger; ordinary events, and the gap event that stands for a dropped one, are not.
    MqttBrokerOptions options;
    options.extra = "max_packet_size 450\n";
    MqttBroker broker(options);
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    ServedSite site(MqttSite("test-site", {{"east"}, {"west"}}, UrlTable(broker.url()) + "discovery = true\n"));
    ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
    MqttClient subscriber(broker.port(), {"kelnf/test-site/+/event", "kelnf/test-site/+/point/+"});
    ASSERT_TRUE(subscriber.Subscribed()) << subscriber.Transcript();
    const std::string east = "kelnf/test-site/east/", west = "kelnf/test-site/west/";

    std::string controlBytes = "raw 1b";
    for (int i = 0; i < 84; ++i)
        controlBytes += " 01";
    site.panel("west").WriteLine("alarm 46 monitor Hall");
    site.panel("west").WriteLine(controlBytes);
    ASSERT_GE(site.serve().WaitForOutput("west: #2 ", 0, kLongWait), 0) << site.Transcripts();
    site.panel("west").WriteLine("clear-alarm 46 monitor Hall");
    ASSERT_GE(site.serve().WaitForOutput("west: #3 ", 0, kLongWait), 0) << site.Transcripts();
    ASSERT_NO_FATAL_FAILURE(Stream(site, "east", 0, 100));

    EXPECT_TRUE(Until([&] { return HighestSeen(subscriber, east + "event") >= 100; }))
        << subscriber.Transcript() << site.Transcripts();
    std::vector<std::string> gaps;
    EXPECT_EQ(Accounted(subscriber.Messages(), east + "event", gaps), OneTo(100)) << subscriber.Transcript();
    EXPECT_TRUE(gaps.empty()) << gaps.front();
    EXPECT_TRUE(Until([&] { return Accounted(subscriber.Messages(), west + "event", gaps).size() >= 3; }))
        << subscriber.Transcript();
    gaps.clear();
    EXPECT_EQ(Accounted(subscriber.Messages(), west + "event", gaps), OneTo(3)) << subscriber.Transcript();
    ASSERT_EQ(gaps.size(), 1u) << subscriber.Transcript();
    EXPECT_NE(gaps[0].find("\"first\":2,\"last\":2,\"count\":1"), std::string::npos) << gaps[0];
    // The state went as well, though a discovery message for the same word could not.
    EXPECT_TRUE(subscriber.WaitFor(west + "point/046", {"\"word\":2,"})) << subscriber.Transcript();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();

    EXPECT_EQ(site.Printed("mqtt: west: event 2 dropped: it can never be published").size(), 1u)
        << site.Transcripts();
    EXPECT_EQ(site.Printed("mqtt: east: event").size(), 0u) << site.Transcripts();
    EXPECT_GE(site.Printed("homeassistant/binary_sensor/kelnf_test-site/west_046/config: a retained message dropped: it "
                           "can never be published")
                  .size(),
              1u)
        << site.Transcripts();
}

TEST(KelhostMqtt, ABrokerThatNeverAcknowledgesHoldsOneMessageOfEachWordAndABoundOfBytes) {
    // Each QoS 1 message handed to libmosquitto stays there until the broker acknowledges it,
    // and libmosquitto sends no more than 20 at once. A word that changes on every record must
    // not pile up there, nor crowd the events out of those 20.
    struct Case {
        FakeMqttBroker::Mode mode;
        std::string name;
        bool eventsAcknowledged;
    };
    const std::vector<Case> cases = {{FakeMqttBroker::Mode::NeverAcknowledgesRetained, "state never acknowledged", true},
                                     {FakeMqttBroker::Mode::NeverAcknowledges, "nothing acknowledged", false}};
    // status, link, point/045, G, R, C: a message of each in flight and another waiting, at most.
    constexpr unsigned long kStateTopics = 6;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeMqttBroker broker(c.mode);
        ASSERT_TRUE(broker.listening());
        ServedSite site(MqttSite("test-site", {{"east"}}, UrlTable(broker.url())));
        ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
        ASSERT_NO_FATAL_FAILURE(Stream(site, "east", 0, 200));
        const std::string root = "kelnf/test-site/";
        if (c.eventsAcknowledged) {
            EXPECT_TRUE(Until([&] { return broker.publishes()[root + "east/event"] >= 200; })) << site.Transcripts();
        }
        EXPECT_TRUE(site.Stop()) << site.Transcripts();

        const std::map<std::string, int> publishes = broker.publishes();
        for (const auto &[topic, count] : publishes) {
            if (topic != root + "east/event" && topic != root + "status") { // status: "offline" at the stop
                EXPECT_EQ(count, 1) << topic;
            }
        }
        // serve's own account at the stop: what libmosquitto holds, and what waits in serve.
        const std::vector<std::string> held = site.Printed("mqtt: at the stop, ");
        ASSERT_EQ(held.size(), 1u) << site.Transcripts();
        const std::string &line = held[0];
        const std::size_t at = line.find("at the stop, ");
        const unsigned long messages = std::stoul(line.substr(at + 13));
        const unsigned long bytes = std::stoul(line.substr(line.find(" messages (", at) + 11));
        const unsigned long waiting = std::stoul(line.substr(line.find("not answered, ", at) + 14));
        EXPECT_LE(messages, (c.eventsAcknowledged ? 0 : 50) + kStateTopics) << "the events' window of 50\n" << line;
        EXPECT_LE(bytes, 1024u * 1024u) << line;
        EXPECT_LE(waiting, kStateTopics) << line;
    }
}

TEST(KelhostMqtt, ABrokerThatSendsGarbageAfterItsConnackIsToldOfOnceAndTriedLessOften) {
    FakeMqttBroker broker(FakeMqttBroker::Mode::GarbageAfterConnack);
    ASSERT_TRUE(broker.listening());
    ServedSite site(MqttSite("test-site", {{"east"}}, UrlTable(broker.url())));
    ASSERT_TRUE(site.serving()) << site.Transcripts();
    ASSERT_TRUE(Until([&] { return broker.accepted() >= 5; })) << site.Transcripts();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();

    // Once connected, once dropped (with why), and at the stop how far the backoff had come.
    EXPECT_EQ(site.Printed(" mqtt: ").size() - site.Printed(" mqtt: at the stop, ").size(), 2u) << site.Transcripts();
    EXPECT_EQ(site.Printed("mqtt: connected to").size(), 1u) << site.Transcripts();
    EXPECT_EQ(site.Printed("dropped the connection before it held").size(), 1u) << site.Transcripts();
    const std::vector<std::string> stop = site.Printed("mqtt: at the stop, not connected: ");
    ASSERT_EQ(stop.size(), 1u) << site.Transcripts();
    const std::size_t wait = stop[0].find("the next try was to wait ");
    ASSERT_NE(wait, std::string::npos) << stop[0];
    EXPECT_GE(std::stoul(stop[0].substr(wait + 25)), 16u) << "1, 2, 4, 8 s waited before the fifth try\n"
                                                           << stop[0];
}

TEST(KelhostMqtt, TlsConnectsOnlyWithTheBrokersCa) {
    MqttBrokerOptions options;
    options.tls = true;
    MqttBroker broker(options);
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    ASSERT_FALSE(broker.caFile().empty()) << broker.Transcript();
    TemporaryFolder other;
    const std::string otherCa = MakeCertificateAuthority(other, "other-ca");
    ASSERT_FALSE(otherCa.empty());
    const std::string tls = "mqtts://127.0.0.1:" + std::to_string(broker.tlsPort());
    const std::string plain = "mqtt://127.0.0.1:" + std::to_string(broker.tlsPort());

    struct Case {
        std::string site, table;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"right-ca", UrlTable(tls) + "ca_file = \"" + broker.caFile() + "\"\n", true},
        {"other-ca", UrlTable(tls) + "ca_file = \"" + otherCa + "\"\n", false},
        {"plain", UrlTable(plain), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.site);
        const std::string root = "kelnf/" + c.site;
        ServedSite site(MqttSite(c.site, {{"east"}}, c.table));
        ASSERT_TRUE(site.serving()) << site.Transcripts();
        site.panel("east").WriteLine("alarm 45 monitor Stair 2");
        EXPECT_GE(site.serve().WaitForOutput("east: #1 ", 0, kLongWait), 0) << site.Transcripts();
        if (c.connects) {
            ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
            MqttClient reader(broker.tlsPort(), {root + "/#"}, {"--cafile", broker.caFile()});
            ASSERT_TRUE(reader.Subscribed()) << reader.Transcript();
            EXPECT_TRUE(reader.WaitFor(root + "/east/point/045", {"Stair 2"})) << reader.Transcript();
            EXPECT_TRUE(site.Stop()) << site.Transcripts();
            continue;
        }
        EXPECT_GE(site.serve().WaitForOutput("mqtt: cannot reach 127.0.0.1:" + std::to_string(broker.tlsPort()), 0,
                                             kLongWait),
                  0)
            << site.Transcripts();
        // Nothing of this site is at the broker, which never let its client in.
        MqttClient reader(broker.port(), {root + "/#"}, {"--marker"});
        ASSERT_TRUE(reader.Ready()) << reader.Transcript();
        EXPECT_TRUE(reader.Messages().empty()) << reader.Transcript();
        EXPECT_EQ(broker.Transcript().find(" as kelnf-" + c.site), std::string::npos) << broker.Transcript();
        EXPECT_TRUE(site.Stop()) << "a broker never reached does not hold up the stop\n" << site.Transcripts();
    }
}

TEST(KelhostMqtt, TwoGatewaysReachACentralBrokerThroughBridgesThatOutliveItsOutage) {
    MqttBrokerOptions centralOptions;
    centralOptions.persistent = true;
    MqttBroker central(centralOptions);
    ASSERT_TRUE(central.running()) << central.Transcript();
    struct Gateway {
        std::string site, panel;
        std::unique_ptr<MqttBroker> broker;
        std::unique_ptr<ServedSite> served;
    };
    std::vector<Gateway> gateways(2);
    gateways[0].site = "alpha";
    gateways[0].panel = "east";
    gateways[1].site = "beta";
    gateways[1].panel = "west";
    for (Gateway &gateway : gateways) {
        // Each site's broker passes kelnf/# on to the central one at QoS 1 and, its session kept
        // there, holds what it could not pass on while the central broker is gone.
        MqttBrokerOptions options;
        options.extra = "connection central-" + gateway.site + "\naddress 127.0.0.1:" +
                        std::to_string(central.port()) +
                        "\ntopic kelnf/# out 1\ncleansession false\nremote_clientid bridge-" + gateway.site +
                        "\nrestart_timeout 1 2\nnotifications false\nbridge_protocol_version mqttv311\n"
                        "try_private false\n";
        gateway.broker = std::make_unique<MqttBroker>(options);
        ASSERT_TRUE(gateway.broker->running()) << gateway.broker->Transcript();
        gateway.served = std::make_unique<ServedSite>(MqttSite(gateway.site, std::vector<MqttPanel>{{gateway.panel}},
                                                    UrlTable(gateway.broker->url())));
        ASSERT_TRUE(WaitConnected(*gateway.served)) << gateway.served->Transcripts();
    }
    MqttClient subscriber(central.port(), {"kelnf/+/+/event"}, {"--id", "central-reader", "--persistent"});
    ASSERT_TRUE(subscriber.Subscribed()) << subscriber.Transcript();
    ASSERT_TRUE(Until([&] { return std::filesystem::exists(central.storeFile()); }, kLongWait));
    auto topic = [](const Gateway &gateway) { return "kelnf/" + gateway.site + "/" + gateway.panel + "/event"; };

    constexpr int kRecords = 300;
    for (Gateway &gateway : gateways)
        ASSERT_NO_FATAL_FAILURE(Stream(*gateway.served, gateway.panel, 0, 100));
    for (Gateway &gateway : gateways)
        ASSERT_TRUE(Until([&] { return HighestSeen(subscriber, topic(gateway)) >= 50; }, kLongWait))
            << subscriber.Transcript() << gateway.served->Transcripts() << gateway.broker->Transcript();
    // The central broker is gone for ten seconds while both panels go on.
    central.Kill();
    for (Gateway &gateway : gateways)
        ASSERT_NO_FATAL_FAILURE(Stream(*gateway.served, gateway.panel, 100, kRecords));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ASSERT_TRUE(central.Start()) << central.Transcript();

    for (Gateway &gateway : gateways) {
        EXPECT_TRUE(Until([&] { return HighestSeen(subscriber, topic(gateway)) >= kRecords; },
                               std::chrono::seconds(300)))
            << subscriber.Transcript() << gateway.served->Transcripts() << gateway.broker->Transcript()
            << central.Transcript();
        std::vector<std::string> gaps;
        EXPECT_EQ(Accounted(subscriber.Messages(), topic(gateway), gaps), OneTo(kRecords))
            << gateway.site << "\n"
            << subscriber.Transcript();
        EXPECT_TRUE(gaps.empty()) << gaps.front();
        EXPECT_TRUE(gateway.served->Stop()) << gateway.served->Transcripts();
    }
}

// A retained message left at the broker, as an earlier run of serve (or anyone) left it.
bool Retain(int port, const std::string &topic, const std::string &payload, std::string *transcript) {
    return Publish(port, {"--retain"}, topic, payload, transcript);
}

// What the broker holds under `topics` now, by a reader that comes now.
std::map<std::string, std::string> HeldAtTheBroker(int port, const std::vector<std::string> &topics,
                                                   std::string &transcript) {
    MqttClient reader(port, topics, {"--marker"});
    std::map<std::string, std::string> held;
    if (!reader.Ready()) {
        transcript = reader.Transcript();
        return held;
    }
    for (const MqttMessage &message : reader.Messages())
        if (message.retained)
            held[message.topic] = message.payload;
    transcript = reader.Transcript();
    return held;
}

// Home Assistant's view of one discovered entity (tests/clients/ha_entity.py) against what the
// broker holds: "available yes|no|unknown\nstate ON|OFF|unknown", or "invalid ..." for a config
// Home Assistant would not take.
std::string HomeAssistantSees(const std::string &config, const std::map<std::string, std::string> &held) {
    std::vector<std::string> arguments = {"/usr/bin/python3", TEST_CLIENTS_DIR "/ha_entity.py", config};
    for (const auto &[topic, payload] : held) {
        arguments.push_back(topic);
        arguments.push_back(payload);
    }
    ChildProcess entity(arguments);
    entity.CloseInput();
    entity.Wait(kLongWait);
    std::string text;
    for (const std::string &line : entity.OutputLines())
        text += line + "\n";
    for (const std::string &line : entity.ErrorLines())
        text += "stderr: " + line + "\n";
    return text;
}

TEST(KelhostMqtt, WhatTheBrokerHoldsOfTheTreeThatServeDoesNotServeIsClearedOnceItConnects) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    const std::string root = "kelnf/test-site/", discovery = "homeassistant/binary_sensor/kelnf_test-site/";
    const std::string word = R"({"address":"045","word":2,"bits":["monitor alarm"],"attention":"alarm","text":"","time":"2026-01-01T00:00:00.000Z"})";
    // Left by an earlier run: words east no longer has, a panel the site no longer has, and the
    // discovery of both.
    const std::vector<std::string> stale = {root + "east/point/045",       root + "east/trouble/T05",
                                            root + "east/register/G",      root + "gone/link",
                                            root + "gone/point/001",       discovery + "east_045/config",
                                            discovery + "gone_T05/config"};
    // Not serve's state: another site's, and what is not a state topic under its root.
    const std::vector<std::string> others = {"kelnf/other-site/east/point/045",
                                             "homeassistant/binary_sensor/kelnf_other-site/east_045/config",
                                             root + "east/event", root + "east/notes/045"};
    std::string transcript;
    for (const std::vector<std::string> *topics : {&stale, &others})
        for (const std::string &topic : *topics)
            ASSERT_TRUE(Retain(broker.port(), topic, word, &transcript)) << transcript;
    ASSERT_TRUE(Retain(broker.port(), root + "east/link", R"({"up":false,"time":"","text":"an earlier run"})",
                       &transcript))
        << transcript;
    MqttClient live(broker.port(), {"kelnf/#", "homeassistant/#"});
    ASSERT_TRUE(live.Subscribed()) << live.Transcript();

    ServedSite site(MqttSite("test-site", {{"east"}}, UrlTable(broker.url()) + "discovery = true\n"));
    ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
    EXPECT_TRUE(Until([&] {
        for (const std::string &topic : stale)
            if (!live.Has(topic, {""}))
                return false;
        return true;
    })) << live.Transcript()
        << site.Transcripts();
    EXPECT_TRUE(live.WaitFor(root + "east/link", {"\"up\":true"})) << live.Transcript();
    // The link serve holds is published over the old one, never cleared first.
    EXPECT_FALSE(live.Has(root + "east/link", {""})) << live.Transcript();

    const std::map<std::string, std::string> held =
        HeldAtTheBroker(broker.port(), {"kelnf/#", "homeassistant/#"}, transcript);
    for (const std::string &topic : stale)
        EXPECT_EQ(held.count(topic), 0u) << topic << "\n" << transcript;
    for (const std::string &topic : others)
        EXPECT_EQ(held.count(topic), 1u) << topic << "\n" << transcript;
    EXPECT_NE(held.count(root + "east/link") == 0 ? std::string::npos : held.at(root + "east/link").find("\"up\":true"),
              std::string::npos)
        << transcript;
    EXPECT_EQ(site.Printed("mqtt: 7 retained messages at the broker that serve does not hold now cleared").size(), 1u)
        << site.Transcripts();

    // A word serve does hold stays, and is cleared only when it goes back to zero.
    site.panel("east").WriteLine("alarm 45 monitor Stair 2");
    EXPECT_TRUE(live.WaitFor(root + "east/point/045", {"Stair 2"})) << live.Transcript();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
}

TEST(KelhostMqtt, HomeAssistantSeesEachPanelsSensorsUnavailableWhileItsLinkIsDownAndGetsThemAgainWhenItStarts) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    ServedSite site(MqttSite("test-site", {{"east"}, {"west"}}, UrlTable(broker.url()) + "discovery = true\n"));
    ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
    MqttClient live(broker.port(), {"kelnf/test-site/#", "homeassistant/#"});
    ASSERT_TRUE(live.Subscribed()) << live.Transcript();
    const std::string root = "kelnf/test-site/", discovery = "homeassistant/binary_sensor/kelnf_test-site/";

    site.panel("east").WriteLine("alarm 45 monitor Stair 2");
    site.panel("east").WriteLine("trouble T05");
    site.panel("west").WriteLine("alarm 46 monitor Hall");
    for (const std::string entity : {"east_045", "east_T05", "west_046"})
        ASSERT_TRUE(live.WaitFor(discovery + entity + "/config", {"\"unique_id\""})) << live.Transcript();
    EXPECT_TRUE(live.WaitFor(root + "east/trouble/T05", {"\"attention\":\"trouble\""})) << live.Transcript();
    EXPECT_TRUE(live.WaitFor(root + "west/point/046", {"Hall"})) << live.Transcript();

    std::string transcript;
    std::map<std::string, std::string> held =
        HeldAtTheBroker(broker.port(), {"kelnf/test-site/#", "homeassistant/#"}, transcript);
    struct Case {
        std::string entity, seen;
    };
    for (const Case &c : {Case{"east_045", "available yes\nstate ON\n"}, Case{"east_T05", "available yes\nstate ON\n"},
                          Case{"west_046", "available yes\nstate ON\n"}}) {
        const std::string config = held[discovery + c.entity + "/config"];
        EXPECT_EQ(HomeAssistantSees(config, held), c.seen) << c.entity << ": " << config << "\n" << transcript;
    }

    // east's line dies: its sensors are unavailable, west's are not.
    site.panel("east").Signal(SIGKILL);
    EXPECT_TRUE(live.WaitFor(root + "east/link", {"\"up\":false"})) << live.Transcript() << site.Transcripts();
    held = HeldAtTheBroker(broker.port(), {"kelnf/test-site/#", "homeassistant/#"}, transcript);
    for (const Case &c : {Case{"east_045", "available no\n"}, Case{"east_T05", "available no\n"},
                          Case{"west_046", "available yes\n"}}) {
        const std::string config = held[discovery + c.entity + "/config"];
        EXPECT_EQ(HomeAssistantSees(config, held).substr(0, c.seen.size()), c.seen)
            << c.entity << ": " << config << "\n"
            << transcript;
    }

    // Home Assistant starts again, having forgotten every entity: it says so, and hears of each
    // again, with its state.
    auto count = [&](const std::string &topic) { return live.On(topic).size(); };
    const std::size_t configs = count(discovery + "west_046/config"), states = count(root + "west/point/046");
    ASSERT_TRUE(Publish(broker.port(), {}, "homeassistant/status", "online", &transcript)) << transcript;
    EXPECT_TRUE(Until([&] {
        return count(discovery + "west_046/config") > configs && count(discovery + "east_T05/config") > 1 &&
               count(root + "west/point/046") > states;
    })) << live.Transcript()
        << site.Transcripts();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
}

TEST(KelhostMqtt, KeepAliveReachesTheBroker) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    struct Case {
        std::string site, table;
        int seconds;
    };
    for (const Case &c : {Case{"default-keep-alive", "", 30}, Case{"keep-alive", "keep_alive = 17\n", 17}}) {
        SCOPED_TRACE(c.site);
        ServedSite site(MqttSite(c.site, {{"east"}}, UrlTable(broker.url()) + c.table));
        ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
        // mosquitto logs each client's protocol, clean start and keep-alive as it connects.
        EXPECT_TRUE(broker.WaitForLog(" as kelnf-" + c.site + " (p5, c1, k" + std::to_string(c.seconds)))
            << broker.Transcript();
        EXPECT_TRUE(site.Stop()) << site.Transcripts();
    }
}

TEST(KelhostMqtt, ARetainedCommandIsNeverRun) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    const std::string root = "kelnf/test-site/";
    // An acknowledge someone published retained: the broker hands it to serve as it subscribes.
    std::string transcript;
    ASSERT_TRUE(Retain(broker.port(), root + "east/command/acknowledge", "stale", &transcript)) << transcript;
    MqttClient results(broker.port(), {root + "+/command/result"});
    ASSERT_TRUE(results.Subscribed()) << results.Transcript();
    ServedSite site(MqttSite("test-site", {{"east", "[\"acknowledge\", \"silence\"]"}}, UrlTable(broker.url())));
    ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();

    // A command sent now runs; commands run in order, so the retained one came and went before.
    ASSERT_TRUE(Publish(broker.port(), {}, root + "east/command/silence", "", &transcript)) << transcript;
    EXPECT_TRUE(results.WaitFor(root + "east/command/result", {"\"command\":\"silence\"", "\"status\":\"done\""}))
        << results.Transcript() << site.Transcripts();
    EXPECT_GE(site.panel("east").WaitForOutput("~M"), 0) << site.Transcripts();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
    for (const std::string &line : site.panel("east").OutputLines())
        EXPECT_NE(line, "~L") << site.Transcripts();
    EXPECT_EQ(results.On(root + "east/command/result").size(), 1u) << results.Transcript();
    EXPECT_TRUE(site.Printed("mqtt: write 1 to !A").empty()) << site.Transcripts();
    EXPECT_EQ(site.Printed("mqtt: write 1 to !S").size(), 1u) << site.Transcripts();
}

TEST(KelhostMqtt, ABrokerThatLostWhatItHeldIsWholeAgainOnceServeIsBackAndWordsThatWentMeanwhileAreCleared) {
    MqttBroker broker; // no store: killed, it forgets every retained message
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    ServedSite site(MqttSite("test-site", {{"east"}}, UrlTable(broker.url())));
    ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
    MqttClient live(broker.port(), {"kelnf/test-site/#"});
    ASSERT_TRUE(live.Subscribed()) << live.Transcript();
    const std::string root = "kelnf/test-site/east/";
    site.panel("east").WriteLine("alarm 45 monitor Stair 2");
    site.panel("east").WriteLine("alarm 46 monitor Hall");
    EXPECT_TRUE(live.WaitFor(root + "point/045", {"Stair 2"})) << live.Transcript();
    EXPECT_TRUE(live.WaitFor(root + "point/046", {"Hall"})) << live.Transcript();

    broker.Kill();
    const int lost = site.serve().WaitForOutput("mqtt: connection lost", 0, kLongWait);
    ASSERT_GE(lost, 0) << site.Transcripts();
    site.panel("east").WriteLine("clear-alarm 45 monitor Stair 2");
    ASSERT_GE(site.serve().WaitForOutput("east: #3 ", 0, kLongWait), 0) << site.Transcripts();
    ASSERT_TRUE(broker.Start()) << broker.Transcript();
    ASSERT_GE(site.serve().WaitForOutput("mqtt: connected to", static_cast<std::size_t>(lost), kLongWait), 0)
        << site.Transcripts();

    // The broker now holds what serve holds, and 045's empty message went to whoever listened.
    EXPECT_TRUE(broker.WaitForLog("'" + root + "point/045', ... (0 bytes))")) << broker.Transcript();
    EXPECT_TRUE(broker.WaitForLog("'" + root + "point/046', ...")) << broker.Transcript();
    std::string transcript;
    std::map<std::string, std::string> held;
    EXPECT_TRUE(Until([&] {
        held = HeldAtTheBroker(broker.port(), {"kelnf/test-site/#"}, transcript);
        return held.count(root + "point/046") != 0;
    })) << transcript;
    EXPECT_EQ(held["kelnf/test-site/status"], "online") << transcript;
    EXPECT_NE(held[root + "link"].find("\"up\":true"), std::string::npos) << transcript;
    EXPECT_NE(held[root + "register/G"].find("\"word\":1,"), std::string::npos) << transcript;
    EXPECT_EQ(held.count(root + "point/045"), 0u) << transcript;
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
}

TEST(KelhostMqtt, ACleanStopSendsTheEventsThatWait) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    ServedSite site(MqttSite("test-site", {{"east"}}, UrlTable(broker.url())));
    ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
    const std::string events = "kelnf/test-site/east/event";
    MqttClient subscriber(broker.port(), {events});
    ASSERT_TRUE(subscriber.Subscribed()) << subscriber.Transcript();
    // Stopped as soon as serve has printed the last record: what the output still holds goes
    // before "offline".
    ASSERT_NO_FATAL_FAILURE(Stream(site, "east", 0, 500));
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
    std::vector<std::string> gaps;
    EXPECT_TRUE(Until([&] { return Accounted(subscriber.Messages(), events, gaps).size() >= 500; }))
        << subscriber.Transcript();
    gaps.clear();
    EXPECT_EQ(Accounted(subscriber.Messages(), events, gaps), OneTo(500)) << subscriber.Transcript();
    EXPECT_TRUE(gaps.empty()) << gaps.front();
    EXPECT_TRUE(site.Printed("not acknowledged by the broker at the stop").empty()) << site.Transcripts();
}

TEST(KelhostMqtt, AWordChangedWithoutARecordOfItsOwnTakesTheTimeOfTheLookThatSawIt) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    ServedSite site(MqttSite("test-site", {{"east"}}, UrlTable(broker.url())));
    ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
    const std::string root = "kelnf/test-site/east/";
    MqttClient live(broker.port(), {root + "#"});
    ASSERT_TRUE(live.Subscribed()) << live.Transcript();
    auto timeOf = [](const std::string &payload) {
        const std::size_t at = payload.find("\"time\":\"");
        return at == std::string::npos ? std::string() : payload.substr(at + 8, 24);
    };

    // G changes with 045's alarm, and again with T05's trouble; no record names G.
    site.panel("east").WriteLine("alarm 45 monitor Stair 2");
    ASSERT_TRUE(live.WaitFor(root + "register/G", {"\"word\":1,"})) << live.Transcript();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // the clock moves on: not the check
    site.panel("east").WriteLine("trouble T05");
    ASSERT_TRUE(live.WaitFor(root + "register/G", {"\"word\":3,"})) << live.Transcript();
    std::string first, second, trouble;
    for (const MqttMessage &message : live.On(root + "register/G"))
        (message.payload.find("\"word\":1,") != std::string::npos ? first : second) = timeOf(message.payload);
    for (const MqttMessage &message : live.On(root + "event"))
        if (message.payload.find("trouble T05") != std::string::npos)
            trouble = timeOf(message.payload);
    ASSERT_EQ(trouble.size(), 24u) << live.Transcript();
    // UTC times as text compare as times.
    EXPECT_GT(second, first) << live.Transcript();
    EXPECT_GE(second, trouble) << "G's change is no older than the record whose look saw it\n" << live.Transcript();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
}

TEST(KelhostMqtt, AnMqttTableChangedByAHangUpTakesEffectAtTheNextStartAndMqttOnTheCommandLineIsNoChange) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    // The file names a broker that is not there; --mqtt names the real one in its place.
    ServedSite site(MqttSite("test-site", {{"east"}}, "url = \"mqtt://127.0.0.1:1\"\ntopic_root = \"old/root\"\n", false,
                  {"--mqtt", broker.url()}));
    ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
    MqttClient live(broker.port(), {"old/#", "new/#"});
    ASSERT_TRUE(live.Subscribed()) << live.Transcript();
    std::string text;
    {
        std::ifstream file(site.config());
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    auto change = [&](const std::string &from, const std::string &to) {
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, from.size(), to);
        WriteFile(site.config(), text);
        site.serve().Signal(SIGHUP);
    };

    // A hang-up that changes a panel only: the [mqtt] table is as it was, --mqtt and all.
    ASSERT_NO_FATAL_FAILURE(change("watchdog = 1\n", "watchdog = 1\ntimeout = 5\n"));
    ASSERT_GE(site.serve().WaitForOutput("site: panel east changed", 0, kLongWait), 0) << site.Transcripts();
    ASSERT_GE(site.serve().WaitForOutput("east: started again", 0, kLongWait), 0) << site.Transcripts();
    EXPECT_TRUE(site.Printed("[mqtt] table changed").empty()) << site.Transcripts();

    // A hang-up that changes the topic root: said, and left for the next start.
    ASSERT_NO_FATAL_FAILURE(change("topic_root = \"old/root\"", "topic_root = \"new/root\""));
    EXPECT_GE(site.serve().WaitForOutput("site: the [mqtt] table changed; it takes effect at the next start", 0,
                                         kLongWait),
              0)
        << site.Transcripts();
    site.panel("east").WriteLine("alarm 45 monitor Stair 2");
    EXPECT_TRUE(live.WaitFor("old/root/east/point/045", {"Stair 2"})) << live.Transcript() << site.Transcripts();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();

    ASSERT_TRUE(site.Start() > 0) << site.Transcripts();
    ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
    site.panel("east").WriteLine("alarm 46 monitor Hall");
    EXPECT_TRUE(live.WaitFor("new/root/east/point/046", {"Hall"})) << live.Transcript() << site.Transcripts();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
    for (const MqttMessage &message : live.Messages())
        EXPECT_FALSE(message.topic.rfind("new/", 0) == 0 && message.topic.find("/045") != std::string::npos)
            << "the first run never published under the new root: " << message.topic;
}

TEST(KelhostMqtt, ServeLogsInByItsClientCertificate) {
    if (access("/usr/bin/openssl", X_OK) != 0)
        GTEST_SKIP() << "openssl is missing";
    // The broker takes the certificate's common name as the user, whom the ACL lets write the
    // tree; anyone else may only read.
    MqttBrokerOptions options;
    options.tls = true;
    options.extra = "require_certificate true\nuse_identity_as_username true\n";
    options.acl = "topic read kelnf/#\n\nuser kelnf-cert\ntopic readwrite kelnf/#\n";
    MqttBroker broker(options);
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    ASSERT_FALSE(broker.caFile().empty()) << broker.Transcript();
    // serve's own key and certificate, signed by the CA the broker trusts.
    TemporaryFolder folder;
    const std::string key = folder.Path("serve.key"), request = folder.Path("serve.csr"),
                      certificate = folder.Path("serve.crt");
    std::string transcript;
    ASSERT_TRUE(RunToEnd({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=kelnf-cert"},
                         &transcript))
        << transcript;
    ASSERT_TRUE(RunToEnd({"/usr/bin/openssl", "x509", "-req", "-in", request, "-CA", broker.caFile(), "-CAkey",
                          broker.folder().Path("broker-ca.key"), "-CAcreateserial", "-out", certificate, "-days", "2"},
                         &transcript))
        << transcript;
    const std::string tls = "mqtts://127.0.0.1:" + std::to_string(broker.tlsPort()) + "\"\nca_file = \"" +
                            broker.caFile() + "\"\n";
    struct Case {
        std::string site, table;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"by-certificate", "url = \"" + tls + "cert_file = \"" + certificate + "\"\nkey_file = \"" + key + "\"\n", true},
        {"no-certificate", "url = \"" + tls, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.site);
        const std::string root = "kelnf/" + c.site;
        ServedSite site(MqttSite(c.site, {{"east"}}, c.table));
        ASSERT_TRUE(site.serving()) << site.Transcripts();
        if (c.connects) {
            ASSERT_TRUE(WaitConnected(site)) << site.Transcripts() << broker.Transcript();
            EXPECT_TRUE(broker.WaitForLog(" as kelnf-" + c.site + " (p5, c1, k30, u'kelnf-cert')"))
                << broker.Transcript();
            MqttClient reader(broker.port(), {root + "/#"});
            ASSERT_TRUE(reader.Subscribed()) << reader.Transcript();
            site.panel("east").WriteLine("alarm 45 monitor Stair 2");
            EXPECT_TRUE(reader.WaitFor(root + "/east/point/045", {"Stair 2"})) << reader.Transcript();
        } else {
            EXPECT_GE(site.serve().WaitForOutput("mqtt: ", 0, kLongWait), 0) << site.Transcripts();
            EXPECT_TRUE(site.Printed("mqtt: connected to").empty()) << site.Transcripts();
            EXPECT_EQ(broker.Transcript().find(" as kelnf-" + c.site), std::string::npos) << broker.Transcript();
        }
        EXPECT_TRUE(site.Stop()) << site.Transcripts();
    }
}

TEST(KelhostMqtt, ABrokerThatCannotBeReachedIsTriedAfter1SThenTwiceAsLongUpTo30SAndFrom1SAgainOnceItHeld) {
    // The output itself, for the wait it reports: the schedule, not the clock, is the check.
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    broker.Kill(); // its port refuses every connection until it starts again
    kelhost::MqttSettings settings;
    settings.site = "backoff";
    settings.url = broker.url();
    settings.host = "127.0.0.1";
    settings.port = broker.port();
    settings.clientId = "kelnf-backoff";
    settings.topicRoot = "kelnf/backoff";
    std::mutex lock;
    std::vector<std::string> notices;
    kelhost::MqttPublisher publisher(settings, nullptr, [&](const std::string &text) {
        std::lock_guard<std::mutex> hold(lock);
        notices.push_back(text);
    });
    std::string error;
    ASSERT_TRUE(publisher.Start(error)) << error;
    std::vector<long long> waits; // each next wait the output reported, in order
    EXPECT_TRUE(Until(
        [&] {
            const long long wait = publisher.status().backoff.count();
            if (waits.empty() || waits.back() != wait)
                waits.push_back(wait);
            return wait == 30000;
        },
        std::chrono::seconds(180)));
    if (!waits.empty() && waits.front() == 1000)
        waits.erase(waits.begin()); // the first wait, perhaps over before the first look
    EXPECT_EQ(waits, (std::vector<long long>{2000, 4000, 8000, 16000, 30000}));

    ASSERT_TRUE(broker.Start()) << broker.Transcript();
    EXPECT_TRUE(Until([&] {
        const kelhost::MqttPublisher::Status status = publisher.status();
        return status.connected && status.backoff.count() == 1000;
    })) << "a connection that held sets the wait back to 1 s";
    publisher.Stop(std::chrono::seconds(2));
    std::lock_guard<std::mutex> hold(lock);
    std::size_t told = 0;
    for (const std::string &notice : notices)
        told += notice.find("cannot reach 127.0.0.1:" + std::to_string(broker.port())) != std::string::npos;
    EXPECT_EQ(told, 1u) << "said once, not at every try";
}

TEST(KelhostMqtt, WhatTheAclKeepsServeFromReadingIsLeftAloneAndItsStateStillGoes) {
    struct Case {
        std::string name, acl;
        std::vector<std::string> cleared, kept;
        bool toldOf; // serve says not all came: its own "online" never came back
    };
    const std::string root = "kelnf/test-site/", discovery = "homeassistant/binary_sensor/kelnf_test-site/";
    const std::vector<Case> cases = {
        {"discovery written, not read",
         "user kelnf\ntopic readwrite kelnf/test-site/#\ntopic write homeassistant/#\nuser watcher\ntopic readwrite #\n",
         {root + "east/point/045"},
         {discovery + "east_045/config"},
         false},
        {"the tree written, not read", "user kelnf\ntopic write kelnf/test-site/#\nuser watcher\ntopic readwrite #\n",
         {},
         {root + "east/point/045", discovery + "east_045/config"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MqttBrokerOptions options;
        options.users = {{"kelnf", "serve-secret"}, {"watcher", "watcher-secret"}};
        options.acl = c.acl;
        MqttBroker broker(options);
        ASSERT_TRUE(broker.running()) << broker.Transcript();
        const std::vector<std::string> watcher = {"--user", "watcher", "--password", "watcher-secret"};
        std::string transcript;
        for (const std::string &topic : {root + "east/point/045", discovery + "east_045/config"})
            ASSERT_TRUE(Publish(broker.port(), {"--retain", "--user", "watcher", "--password", "watcher-secret"}, topic,
                                "{\"word\":2}", &transcript))
                << transcript;
        MqttClient live(broker.port(), {"kelnf/#", "homeassistant/#"}, watcher);
        ASSERT_TRUE(live.Subscribed()) << live.Transcript();
        TemporaryFolder secrets;
        WriteFile(secrets.Path("password"), "serve-secret\n");
        ServedSite site(MqttSite("test-site", {{"east"}},
                      "url = \"mqtt://kelnf@127.0.0.1:" + std::to_string(broker.port()) + "\"\npassword_file = \"" +
                          secrets.Path("password") + "\"\ndiscovery = true\n"));
        ASSERT_TRUE(WaitConnected(site)) << site.Transcripts() << broker.Transcript();
        EXPECT_TRUE(live.WaitFor(root + "east/link", {"\"up\":true"})) << live.Transcript() << site.Transcripts();
        for (const std::string &topic : c.cleared)
            EXPECT_TRUE(live.WaitFor(topic, {""})) << topic << "\n" << live.Transcript();
        EXPECT_TRUE(site.Stop()) << site.Transcripts();
        MqttClient late(broker.port(), {"kelnf/#", "homeassistant/#"}, {"--marker", "--user", "watcher", "--password", "watcher-secret"});
        ASSERT_TRUE(late.Ready()) << late.Transcript();
        for (const std::string &topic : c.kept)
            EXPECT_TRUE(late.Has(topic, {"{\"word\":2}"})) << topic << "\n" << late.Transcript();
        EXPECT_EQ(site.Printed("did not all come").size(), c.toldOf ? 1u : 0u) << site.Transcripts();
    }
}

// serve --port with --mqtt: the one panel published under its port's last part, as both the
// site and the panel, and a command given there reaches the panel when --commands allows it.
TEST(KelhostMqtt, APanelServedAloneIsPublishedUnderItsPortsNameAndTakesItsCommandsThere) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    SiteSetup setup;
    setup.alone = true;
    setup.panels = {{"east"}};
    setup.journaled = false;
    setup.arguments = {"--mqtt", broker.url(), "--commands", "acknowledge"};
    ServedSite site(setup);
    ASSERT_TRUE(site.serving()) << site.Transcripts();
    ASSERT_TRUE(WaitConnected(site)) << site.Transcripts();
    const std::string root = "kelnf/east/";
    MqttClient watcher(broker.port(), {root + "#"});
    ASSERT_TRUE(watcher.Subscribed()) << watcher.Transcript();

    site.panel("east").WriteLine("alarm 45 monitor Stair 2");
    EXPECT_TRUE(watcher.WaitFor(root + "east/point/045", {"\"word\":2"})) << watcher.Transcript() << site.Transcripts();
    EXPECT_TRUE(watcher.WaitFor(root + "status", {"online"})) << watcher.Transcript();

    std::string transcript;
    EXPECT_TRUE(Publish(broker.port(), {}, root + "east/command/acknowledge", "", &transcript)) << transcript;
    EXPECT_TRUE(watcher.WaitFor(root + "east/command/result", {"\"status\":\"done\""})) << watcher.Transcript();
    EXPECT_GE(site.panel("east").WaitForOutput("~L"), 0) << site.Transcripts();
    EXPECT_TRUE(Publish(broker.port(), {}, root + "east/command/reset", "", &transcript)) << transcript;
    EXPECT_TRUE(watcher.WaitFor(root + "east/command/result", {"\"command\":\"reset\"", "\"status\":\"refused\""}))
        << watcher.Transcript();
    EXPECT_EQ(site.Commands("east"), std::vector<std::string>{"~L"}) << "the refused reset sent nothing";
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
}

} // namespace
} // namespace kelnf::test
