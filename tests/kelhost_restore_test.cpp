// What a site shows of a panel across restarts: serve killed or stopped and started again, a
// panel's line started again by a reload, a reload that changes only what needs no new line.
// Words standing before stay served on Modbus and MQTT, marked restored, until the panel
// confirms them; nothing reads as zero because serve was not listening. Real parts throughout:
// panelsim on pseudo-terminals, the kelhost binary, libmodbus's client, mosquitto and paho.
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <modbus/modbus.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/journal_file.h"
#include "support/modbus_client.h"
#include "support/served_site.h"
#include "support/mqtt_broker.h"
#include "support/mqtt_client.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

constexpr int kSummaryRegister = 1100;
constexpr int kLinkRegister = 1103;
constexpr int kRestoredRegister = 1104;

// A site whose serve is started, killed and stopped again and again over one journal, with a
// panelsim for each panel that outlives every serve (or is replaced, as a panel restarted).
SiteSetup Restartable(std::vector<SitePanel> panels, const std::string &mqttUrl, bool journaled = true) {
    SiteSetup setup;
    setup.name = "restore-site";
    setup.panels = std::move(panels);
    setup.mqtt = "url = \"" + mqttUrl + "\"\n";
    setup.journaled = journaled;
    setup.serveAtOnce = false;
    return setup;
}

// Rows of the journal's words table for `panel` ("address value").
std::vector<std::string> Words(const ServedSite &site, const std::string &panel) {
    std::vector<std::string> words;
    for (const auto &row :
         QueryJournal(site.journal(), "SELECT address, value FROM words WHERE panel = '" + panel + "' ORDER BY address"))
        words.push_back(row[0] + " " + row[1]);
    return words;
}

// The retained messages the broker holds under the site's root now, by topic.
std::map<std::string, std::string> Retained(int port) {
    MqttClient client(port, {"kelnf/restore-site/#"}, {"--marker"});
    std::map<std::string, std::string> retained;
    if (!client.Ready())
        return retained;
    for (const MqttMessage &message : client.Messages())
        if (message.retained)
            retained[message.topic] = message.payload;
    return retained;
}

TEST(KelhostRestore, AnAlarmAndATroubleOutliveAKilledServeRestoredEverywhereUntilThePanelClearsThem) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    ServedSite site(Restartable({{"east", 1}}, broker.url()));
    ASSERT_GT(site.Start(), 0) << site.Transcripts();
    site.panel("east").WriteLine("alarm 45 monitor Stair 2");
    site.panel("east").WriteLine("trouble T05");
    // Kept with the rows that set them, before serve dies.
    ASSERT_TRUE(Until([&] { return Words(site, "east") == std::vector<std::string>{"045 2", "T05 1"}; }))
        << site.Transcripts();
    site.Kill();

    const int port = site.Start();
    ASSERT_GT(port, 0) << site.Transcripts();
    ModbusClient modbus(port);
    ASSERT_TRUE(modbus.connected());
    // At once: the first read after the start, no record from the panel since.
    EXPECT_EQ(modbus.Input(1, 45), 0x0002) << site.Transcripts();
    EXPECT_EQ(modbus.Input(1, 1005), 0x0001);
    EXPECT_EQ(modbus.Input(1, kSummaryRegister), 3) << "G counts restored words";
    EXPECT_EQ(modbus.Input(1, kRestoredRegister), 2);
    // MQTT: the same words, marked restored, with when the panel last confirmed them.
    MqttClient live(broker.port(), {"kelnf/restore-site/east/#"});
    ASSERT_TRUE(live.Subscribed()) << live.Transcript();
    const std::string root = "kelnf/restore-site/east/";
    ASSERT_TRUE(Until([&] {
        const auto retained = Retained(broker.port());
        auto point = retained.find(root + "point/045");
        auto trouble = retained.find(root + "trouble/T05");
        return point != retained.end() && trouble != retained.end() &&
               point->second.find("\"restored\":true") != std::string::npos &&
               point->second.find("Stair 2") != std::string::npos &&
               trouble->second.find("\"restored\":true") != std::string::npos;
    })) << live.Transcript() << site.Transcripts();
    // The journal and the print say what was restored and when serve was not listening.
    const Rows said = QueryJournal(site.journal(), "SELECT text FROM events WHERE panel = 'east' AND (text LIKE "
                                                   "'restored %' OR text LIKE 'serve was not running from %')");
    std::string sayings;
    for (const auto &row : said)
        sayings += row[0] + "\n";
    EXPECT_NE(sayings.find("restored 2 words from the journal; last record at 20"), std::string::npos) << sayings;
    EXPECT_NE(sayings.find("045 monitor alarm"), std::string::npos) << sayings;
    EXPECT_NE(sayings.find("serve was not running from 20"), std::string::npos) << sayings;
    EXPECT_GE(site.serve().WaitForOutput("east: restored 2 words from the journal"), 0) << site.Transcripts();

    // The panel clears the alarm: confirmed clear everywhere; the trouble stays restored.
    site.panel("east").WriteLine("clear-alarm 45 monitor Stair 2");
    EXPECT_TRUE(modbus.InputBecomes(1, 45, 0, kLongWait)) << site.Transcripts();
    EXPECT_EQ(modbus.Input(1, kRestoredRegister), 1);
    EXPECT_EQ(modbus.Input(1, 1005), 0x0001);
    EXPECT_EQ(modbus.Input(1, kSummaryRegister), 2);
    EXPECT_TRUE(live.WaitFor(root + "point/045", {""})) << live.Transcript();
    EXPECT_TRUE(Until([&] { return Words(site, "east") == std::vector<std::string>{"T05 1"}; }));
    // The panel says the trouble again: confirmed, no longer restored.
    site.panel("east").WriteLine("trouble T05");
    EXPECT_TRUE(modbus.InputBecomes(1, kRestoredRegister, 0, kLongWait)) << site.Transcripts();
    EXPECT_TRUE(live.WaitFor(root + "trouble/T05", {"\"restored\":false"})) << live.Transcript();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
}

TEST(KelhostRestore, APointClearedWhileServeWasDownIsServedRestoredUntilAllSystemsNormal) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    ServedSite site(Restartable({{"east", 1}}, broker.url()));
    ASSERT_GT(site.Start(), 0) << site.Transcripts();
    site.panel("east").WriteLine("alarm 45");
    ASSERT_TRUE(Until([&] { return Words(site, "east") == std::vector<std::string>{"045 1"}; })) << site.Transcripts();
    ASSERT_TRUE(site.Stop()) << site.Transcripts();
    // Meanwhile the panel cleared the point; serve heard nothing of it.
    site.StartPanel("east");

    const int port = site.Start();
    ASSERT_GT(port, 0) << site.Transcripts();
    ModbusClient modbus(port);
    EXPECT_EQ(modbus.Input(1, 45), 0x0001) << "served as it was last known";
    EXPECT_EQ(modbus.Input(1, kRestoredRegister), 1) << "and marked as not confirmed";
    MqttClient live(broker.port(), {"kelnf/restore-site/east/#"});
    ASSERT_TRUE(live.Subscribed()) << live.Transcript();
    EXPECT_TRUE(Until([&] {
        return Retained(broker.port())["kelnf/restore-site/east/point/045"].find("\"restored\":true") !=
               std::string::npos;
    })) << site.Transcripts();

    site.panel("east").WriteLine("normal");
    EXPECT_TRUE(modbus.InputBecomes(1, kRestoredRegister, 0, kLongWait)) << site.Transcripts();
    EXPECT_EQ(modbus.Input(1, 45), 0);
    EXPECT_EQ(modbus.Input(1, kSummaryRegister), 0);
    EXPECT_TRUE(live.WaitFor("kelnf/restore-site/east/point/045", {""})) << live.Transcript();
    EXPECT_TRUE(Until([&] { return Words(site, "east").empty(); })) << site.Transcripts();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
}

TEST(KelhostRestore, AReloadChangesCommandsUnitAndWatchdogInPlaceAndALineChangeKeepsTheWordsRestored) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    ServedSite site(Restartable({{"east", 1}}, broker.url()));
    const int port = site.Start();
    ASSERT_GT(port, 0) << site.Transcripts();
    ModbusClient modbus(port);
    site.panel("east").WriteLine("alarm 77");
    site.panel("east").WriteLine("trouble T07");
    ASSERT_TRUE(modbus.InputBecomes(1, 1007, 0x0001, kLongWait)) << site.Transcripts();
    ASSERT_EQ(modbus.Input(1, 77), 0x0001);
    EXPECT_EQ(modbus.Command(1, 0), EMBXILFUN) << "no command allowed yet";
    MqttClient live(broker.port(), {"kelnf/restore-site/east/#"});
    ASSERT_TRUE(live.Subscribed()) << live.Transcript();
    ASSERT_TRUE(live.WaitFor("kelnf/restore-site/east/point/077", {"\"word\":1"})) << live.Transcript();

    // Commands, unit id and watchdog: the channel goes on; its words never read zero.
    site.Reload({{"east", 3, "[\"acknowledge\"]", "watchdog = 2\n"}});
    const int changedLine = site.serve().WaitForOutput("east: settings changed in place: commands none -> acknowledge",
                                                       0, kLongWait);
    ASSERT_GE(changedLine, 0) << site.Transcripts();
    EXPECT_NE(site.serve().OutputLines()[static_cast<std::size_t>(changedLine)].find("unit_id 1 -> 3"),
              std::string::npos);
    EXPECT_EQ(modbus.Input(3, 77), 0x0001) << site.Transcripts();
    EXPECT_EQ(modbus.Input(3, 1007), 0x0001);
    EXPECT_EQ(modbus.Input(3, kRestoredRegister), 0) << "nothing restarted, nothing restored";
    EXPECT_EQ(modbus.Input(1, 77), -1 - EMBXGPATH) << "unit 1 is no longer served";
    EXPECT_EQ(modbus.Command(3, 0), 0) << "acknowledge is allowed now" << site.Transcripts();
    EXPECT_EQ(site.Printed("started client").size(), 1u) << "the channel was not started again";
    EXPECT_FALSE(live.Has("kelnf/restore-site/east/point/077", {""})) << live.Transcript();
    EXPECT_FALSE(live.Has("kelnf/restore-site/east/trouble/T07", {""})) << live.Transcript();
    const Rows changed = QueryJournal(site.journal(), "SELECT count(*) FROM events WHERE panel = 'east' AND "
                                                      "text LIKE 'settings changed in place: %'");
    EXPECT_EQ(changed, (Rows{{"1"}}));

    // A line setting (the read timeout): the line starts again; meanwhile and after, the words
    // stay served, restored until the panel confirms them.
    site.Reload({{"east", 3, "[\"acknowledge\"]", "watchdog = 2\ntimeout = 20\n"}});
    ASSERT_GE(site.serve().WaitForOutput("site: panel east changed: started again", 0, kLongWait), 0)
        << site.Transcripts();
    EXPECT_EQ(site.Printed("started client").size(), 2u);
    EXPECT_TRUE(modbus.InputBecomes(3, kRestoredRegister, 2, kLongWait)) << site.Transcripts();
    EXPECT_EQ(modbus.Input(3, 77), 0x0001);
    EXPECT_EQ(modbus.Input(3, 1007), 0x0001);
    EXPECT_TRUE(live.WaitFor("kelnf/restore-site/east/point/077", {"\"restored\":true"})) << live.Transcript();
    EXPECT_FALSE(live.Has("kelnf/restore-site/east/point/077", {""})) << live.Transcript();
    site.panel("east").WriteLine("alarm 77");
    EXPECT_TRUE(modbus.InputBecomes(3, kRestoredRegister, 1, kLongWait)) << site.Transcripts();
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
}

TEST(KelhostRestore, ARefusedCommandLeavesARowWithItsSourceAndWhy) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    // east allows nothing; west allows reset but has no panel on its line: its link is down.
    ServedSite site(Restartable({{"east", 1}, {"west", 2, "[\"reset\"]"}}, broker.url()));
    const int port = site.Start();
    ASSERT_GT(port, 0) << site.Transcripts();
    ASSERT_GE(site.serve().WaitForOutput("mqtt: connected to", 0, kLongWait), 0) << site.Transcripts();
    ModbusClient modbus(port);
    ASSERT_TRUE(modbus.InputBecomes(1, kLinkRegister, 1, kLongWait)) << site.Transcripts();
    site.StopPanel("west"); // the panel goes: its line says nothing more
    ASSERT_TRUE(modbus.InputBecomes(2, kLinkRegister, 0, kLongWait)) << site.Transcripts();

    EXPECT_EQ(modbus.Command(1, 1), EMBXILFUN);
    EXPECT_EQ(modbus.Command(2, 1), EMBXGTAR);
    ASSERT_TRUE(Publish(broker.port(), {}, "kelnf/restore-site/east/command/reset", ""));
    ASSERT_TRUE(Publish(broker.port(), {}, "kelnf/restore-site/west/command/reset", ""));
    const std::string query = "SELECT panel, address, source, result, text FROM events WHERE kind = 'command' "
                              "ORDER BY id";
    ASSERT_TRUE(Until([&] { return QueryJournal(site.journal(), query).size() >= 4; })) << site.Transcripts();
    const Rows rows = QueryJournal(site.journal(), query);
    auto has = [&](const std::string &panel, const std::string &source, const std::string &why) {
        for (const auto &row : rows)
            if (row[0] == panel && row[2].find(source) == 0 && row[3] == "1" && row[4].find(why) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(has("east", "modbus 127.0.0.1:", "does not allow")) << testing::PrintToString(rows);
    EXPECT_TRUE(has("west", "modbus 127.0.0.1:", "link is down")) << testing::PrintToString(rows);
    EXPECT_TRUE(has("east", "mqtt", "does not allow")) << testing::PrintToString(rows);
    EXPECT_TRUE(has("west", "mqtt", "link is down")) << testing::PrintToString(rows);
    EXPECT_TRUE(site.Stop()) << site.Transcripts();
}

// serve --port, a panel served alone, remembers it by its port.
TEST(KelhostRestore, APanelServedAloneIsRestoredFromItsJournalToo) {
    TemporaryFolder folder;
    const std::string link = folder.Path("panel"), journal = folder.Path("journal.db");
    ChildProcess panel({PANELSIM_PATH, "-", "--link", link, "--poll-every", "200", "--quiet"});
    ASSERT_GE(panel.WaitForOutput("/dev/pts/"), 0) << panel.Transcript();
    auto start = [&] {
        return std::make_unique<ChildProcess>(std::vector<std::string>{
            KELHOST_PATH, "serve", "--port", link, "--modbus", "127.0.0.1:0", "--journal", journal, "--poll-ms", "20"});
    };
    auto portOf = [](ChildProcess &serve) {
        const int line = serve.WaitForOutput("modbus: serving on 127.0.0.1:", 0, kLongWait);
        if (line < 0)
            return 0;
        const std::string text = serve.OutputLines()[static_cast<std::size_t>(line)];
        return std::stoi(text.substr(text.find("127.0.0.1:") + 10));
    };
    auto serve = start();
    ASSERT_GT(portOf(*serve), 0) << serve->Transcript();
    panel.WriteLine("trouble T05");
    ASSERT_TRUE(Until([&] {
        return QueryJournal(journal, "SELECT panel, address, value FROM words") == Rows{{link, "T05", "1"}};
    })) << serve->Transcript();
    serve->Signal(SIGKILL);
    serve->Wait(kLongWait);

    serve = start();
    const int port = portOf(*serve);
    ASSERT_GT(port, 0) << serve->Transcript();
    ModbusClient modbus(port);
    EXPECT_EQ(modbus.Input(1, 1005), 0x0001) << serve->Transcript();
    EXPECT_EQ(modbus.Input(1, kRestoredRegister), 1);
    EXPECT_GE(serve->WaitForOutput("restored 1 word from the journal"), 0) << serve->Transcript();
    serve->Signal(SIGTERM);
    EXPECT_EQ(serve->Wait(kLongWait), 0) << serve->Transcript();
}

TEST(KelhostRestore, ASiteWithoutAJournalSaysAtEveryStartThatNothingIsRestored) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    ServedSite site(Restartable({{"east", 1}}, broker.url(), false));
    for (int start = 0; start < 2; ++start) {
        ASSERT_GT(site.Start(), 0) << site.Transcripts();
        EXPECT_GE(site.serve().WaitForOutput("east: nothing restored: the site has no journal"), 0)
            << site.Transcripts();
        EXPECT_TRUE(Until([&] {
            return Retained(broker.port())["kelnf/restore-site/east/link"].find("nothing restored") !=
                   std::string::npos;
        })) << site.Transcripts();
        ASSERT_TRUE(site.Stop()) << site.Transcripts();
    }
}

} // namespace
} // namespace kelnf::test
