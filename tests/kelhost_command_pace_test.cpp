// Commands to one panel reach its line at the panel's pace, from every client together: floods
// of MQTT commands (mosquitto_pub -l) and Modbus writes (libmodbus) at kelhost serve, a site's
// or one panel's, against panelsim's lines. What is over the pace is refused, never sent, and
// journaled and printed as one counted row and line a second.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <modbus/modbus.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/site/command_pace.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/journal_file.h"
#include "support/modbus_client.h"
#include "support/mqtt_broker.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kLongWait{120};
constexpr int kPace = 5; // the default, as neither the file nor the command line sets one
constexpr int kLinkRegister = 1103;

bool ExitedCleanly(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::unique_ptr<ChildProcess> StartPanel(const std::string &link) {
    auto panel = std::make_unique<ChildProcess>(
        std::vector<std::string>{PANELSIM_PATH, "-", "--link", link, "--poll-every", "200", "--quiet"});
    panel->WaitForOutput("/dev/pts/");
    return panel;
}

// The acknowledges a panel received.
int Acknowledges(const ChildProcess &panel) {
    int count = 0;
    for (const std::string &line : panel.OutputLines())
        count += line == "~L";
    return count;
}

int LinesHolding(const ChildProcess &process, const std::string &text) {
    int count = 0;
    for (const std::string &line : process.OutputLines())
        count += line.find(text) != std::string::npos;
    return count;
}

// The port in serve's serving line, or 0.
int ServedPort(ChildProcess &serve, const std::string &serving) {
    const int line = serve.WaitForOutput(serving, 0, kLongWait);
    if (line < 0)
        return 0;
    const std::string text = serve.OutputLines()[static_cast<std::size_t>(line)];
    return std::stoi(text.substr(text.find("127.0.0.1:") + 10));
}

// What the Modbus clients' acknowledges got: done, refused as busy, or otherwise.
struct WriteCounts {
    std::atomic<int> done{0}, busy{0}, other{0};
};

// A libmodbus client writing acknowledge (coil 0) to `unit` `writes` times, a quarter second
// apart: under the five a second each client may write, so every busy answer is the panel's pace.
void AcknowledgeSlowly(int port, int unit, int writes, WriteCounts &counts) {
    ModbusClient client(port);
    if (!client.connected()) {
        counts.other += writes;
        return;
    }
    for (int i = 0; i < writes; ++i) {
        const int error = client.Command(unit, 0);
        if (error == 0)
            ++counts.done;
        else if (error == EMBXSBUSY)
            ++counts.busy;
        else
            ++counts.other;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

bool LinkUp(int port, int unit) {
    ModbusClient client(port);
    return client.connected() && client.InputBecomes(unit, kLinkRegister, 1);
}

// Until serve has seen `count` clients close their connections: a client gone from here still
// holds its share of its address's slots until the server has seen it go.
bool ClosesSeen(const ChildProcess &serve, int count) {
    return Eventually([&] { return LinesHolding(serve, " closed: closed by the client") >= count; });
}

// The journal's command rows of `panel`: those sent (an address), and the refusals' rows (none)
// with the commands they count.
struct CommandRows {
    int sent = 0, done = 0, refusalRows = 0;
    long refused = 0;
};

CommandRows CommandRowsOf(const std::string &journal, const std::string &panel) {
    CommandRows rows;
    for (const auto &row :
         QueryJournal(journal, "SELECT address IS NULL, result, new_value FROM events WHERE kind = "
                               "'command' AND panel = '" +
                                   panel + "'")) {
        if (row.size() != 3)
            continue; // an error row: the counts stay short and say so
        if (row[0] == "1") {
            ++rows.refusalRows;
            rows.refused += std::atol(row[2].c_str());
        } else {
            ++rows.sent;
            rows.done += row[1] == "0";
        }
    }
    return rows;
}

// The most commands the pace lets through in `seconds`: its rate, and a burst of as many.
double MostAllowed(Clock::duration elapsed) {
    return kPace * std::chrono::duration<double>(elapsed).count() + kPace;
}

TEST(CommandPace, TakersOnManyThreadsGetNoMoreThanThePaceAndEveryRefusalIsCounted) {
    kelhost::CommandPace pace(kPace, Clock::now());
    const auto started = Clock::now();
    std::atomic<long> tried{0}, taken{0}, counted{0};
    // Long enough for the reporter to take counts while takers add to them.
    constexpr auto kRun = std::chrono::milliseconds(2500);
    constexpr int kThreads = 4;
    std::vector<std::thread> takers;
    for (int t = 0; t < kThreads; ++t)
        takers.emplace_back([&, t] {
            const std::string source = "client " + std::to_string(t);
            while (Clock::now() - started < kRun) {
                ++tried;
                taken += pace.Take(source, Clock::now()) ? 1 : 0;
            }
        });
    // A reporter takes counts while the takers run, as the look loop does.
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        while (!stop) {
            kelhost::CommandRefusals refusals;
            if (pace.TakeRefusals(Clock::now(), false, refusals))
                counted += static_cast<long>(refusals.count);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (std::thread &taker : takers)
        taker.join();
    stop = true;
    reporter.join();
    const auto elapsed = Clock::now() - started;
    kelhost::CommandRefusals rest;
    if (pace.TakeRefusals(Clock::now(), true, rest))
        counted += static_cast<long>(rest.count);
    EXPECT_LE(taken, MostAllowed(elapsed));
    EXPECT_GE(taken, kPace) << "the first burst goes at once";
    EXPECT_EQ(taken + counted, tried);
    // Nothing is left to count.
    kelhost::CommandRefusals none;
    EXPECT_FALSE(pace.TakeRefusals(Clock::now(), true, none));
}

TEST(KelhostCommandPace, ASiteFloodedThroughMqttAndModbusAtOnceSendsOnlyThePaceAndCountsTheRest) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    TemporaryFolder folder;
    const std::string journal = folder.Path("site.db");
    std::string site = "[site]\nname = \"test-site\"\nmodbus = \"127.0.0.1:0\"\njournal = \"" + journal +
                       "\"\n\n[mqtt]\nurl = \"" + broker.url() + "\"\n";
    std::map<std::string, std::unique_ptr<ChildProcess>> panels;
    int unit = 0;
    // The default watchdog (5 s), so load alone takes no link down mid-burst.
    for (const std::string name : {"east", "west"}) {
        panels[name] = StartPanel(folder.Path(name.c_str()));
        site += "\n[[panel]]\nname = \"" + name + "\"\nport = \"" + folder.Path(name.c_str()) +
                "\"\nunit_id = " + std::to_string(++unit) + "\ncommands = [\"acknowledge\"]\n";
    }
    WriteFile(folder.Path("site.toml"), site);
    ChildProcess serve({KELHOST_PATH, "serve", "--config", folder.Path("site.toml"), "--poll-ms", "20"});
    auto transcripts = [&] {
        std::string text = "--- serve\n" + serve.Transcript();
        for (const auto &[name, panel] : panels)
            text += "--- panel " + name + "\n" + panel->Transcript();
        return text;
    };
    const int port = ServedPort(serve, "modbus: serving site test-site on 127.0.0.1:");
    ASSERT_GT(port, 0) << transcripts();
    ASSERT_GE(serve.WaitForOutput("mqtt: connected to", 0, kLongWait), 0) << transcripts();
    const std::string root = "kelnf/test-site/";
    ChildProcess answers({"/usr/bin/python3", TEST_CLIENTS_DIR "/mqtt_client.py", "subscribe", "--port",
                          std::to_string(broker.port()), root + "+/command/result"});
    ASSERT_GE(answers.WaitForOutput("# subscribed", 0, kLongWait), 0) << answers.Transcript();
    ASSERT_TRUE(LinkUp(port, 1) && LinkUp(port, 2)) << transcripts();
    ASSERT_TRUE(ClosesSeen(serve, 2)) << transcripts();

    // 500 acknowledges for east at once through the broker, three Modbus clients acknowledging
    // east meanwhile, and one acknowledging west, whose pace is its own.
    constexpr int kMqttCommands = 500, kModbusClients = 3, kModbusWrites = 16, kWestWrites = 4;
    const auto started = Clock::now();
    ChildProcess flood({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                        "-q", "1", "-t", root + "east/command/acknowledge", "-l"});
    WriteCounts east, west;
    std::vector<std::thread> clients;
    for (int c = 0; c < kModbusClients; ++c)
        clients.emplace_back([&] { AcknowledgeSlowly(port, 1, kModbusWrites, east); });
    clients.emplace_back([&] { AcknowledgeSlowly(port, 2, kWestWrites, west); });
    for (int i = 0; i < kMqttCommands; ++i)
        flood.WriteLine("ack " + std::to_string(i));
    flood.CloseInput();
    EXPECT_TRUE(ExitedCleanly(flood.Wait(kLongWait))) << flood.Transcript();
    for (std::thread &client : clients)
        client.join();
    // serve runs commands in the order the broker hands them over: once a last one for no panel
    // is answered, every earlier one taken is. It is sent again while serve's queue is too full
    // to take it.
    EXPECT_TRUE(Eventually(
        [&] {
            if (answers.WaitForOutput(root + "nowhere/command/result", 0, std::chrono::seconds(2)) >= 0)
                return true;
            RunToEnd({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q",
                      "1", "-t", root + "nowhere/command/acknowledge", "-m", "last"});
            return false;
        },
        kLongWait))
        << answers.Transcript();
    serve.Signal(SIGTERM);
    EXPECT_TRUE(ExitedCleanly(serve.Wait(kLongWait))) << transcripts();
    const auto elapsed = Clock::now() - started;

    int mqttDone = 0, mqttOverPace = 0, mqttOther = 0;
    for (const std::string &line : answers.OutputLines()) {
        if (line.rfind(root + "east/command/result\t", 0) != 0)
            continue;
        if (line.find("\"status\":\"done\"") != std::string::npos)
            ++mqttDone;
        else if (line.find("\"status\":\"refused\"") != std::string::npos &&
                 line.find("over the pace of 5 commands a second") != std::string::npos)
            ++mqttOverPace;
        else
            ++mqttOther;
    }
    const CommandRows eastRows = CommandRowsOf(journal, "east");
    const int sent = mqttDone + east.done;
    SCOPED_TRACE("east: mqtt " + std::to_string(mqttDone) + " done, " + std::to_string(mqttOverPace) +
                 " over the pace; modbus " + std::to_string(east.done) + " done, " +
                 std::to_string(east.busy) + " busy; journal " + std::to_string(eastRows.done) + " done, " +
                 std::to_string(eastRows.refusalRows) + " refusal rows counting " +
                 std::to_string(eastRows.refused) + "; in " +
                 std::to_string(std::chrono::duration<double>(elapsed).count()) + " s");
    EXPECT_EQ(mqttOther, 0) << answers.Transcript();
    EXPECT_EQ(east.other, 0) << transcripts();
    // No more reached east's line than the pace allows over the whole run, and each one that
    // did is a row of its own.
    EXPECT_LE(sent, MostAllowed(elapsed));
    EXPECT_GE(sent, 1);
    EXPECT_TRUE(Eventually([&] { return Acknowledges(*panels["east"]) == sent; })) << transcripts();
    EXPECT_EQ(eastRows.sent, sent);
    EXPECT_EQ(eastRows.done, sent);
    // Every refusal is counted, in a row a second at most, and printed as one line per row.
    EXPECT_EQ(eastRows.refused, mqttOverPace + east.busy);
    EXPECT_GT(eastRows.refused, 0);
    EXPECT_LE(eastRows.refusalRows, std::chrono::duration<double>(elapsed).count() + 2);
    EXPECT_EQ(LinesHolding(serve, " commands refused in the last second: over the pace of 5 a second"),
              eastRows.refusalRows)
        << transcripts();
    EXPECT_EQ(LinesHolding(serve, "over the pace of 5 commands a second"), 0) << "no line per refusal";
    EXPECT_LT(eastRows.sent + eastRows.refusalRows, (kMqttCommands + kModbusClients * kModbusWrites) / 10);

    // west took all its own.
    EXPECT_EQ(west.done, kWestWrites) << transcripts();
    const CommandRows westRows = CommandRowsOf(journal, "west");
    EXPECT_EQ(westRows.done, kWestWrites);
    EXPECT_EQ(westRows.refusalRows, 0);
    EXPECT_TRUE(Eventually([&] { return Acknowledges(*panels["west"]) == kWestWrites; })) << transcripts();
}

// Commands refused for any other reason (a command the file does not allow, a response topic
// outside the reply prefix, a panel the site does not have) take their turn of the pace as well:
// a flood of them costs the printed lines and the journal a few lines a second, not one each.
TEST(KelhostCommandPace, AFloodOfCommandsRefusedForOtherReasonsIsPacedAndCountedToo) {
    MqttBroker broker;
    ASSERT_TRUE(broker.running()) << broker.Transcript();
    TemporaryFolder folder;
    const std::string journal = folder.Path("site.db");
    auto panel = StartPanel(folder.Path("east"));
    WriteFile(folder.Path("site.toml"), "[site]\nname = \"test-site\"\nmodbus = \"127.0.0.1:0\"\njournal = \"" +
                                            journal + "\"\n\n[mqtt]\nurl = \"" + broker.url() +
                                            "\"\n\n[[panel]]\nname = \"east\"\nport = \"" + folder.Path("east") +
                                            "\"\nunit_id = 1\ncommands = [\"acknowledge\"]\n");
    ChildProcess serve({KELHOST_PATH, "serve", "--config", folder.Path("site.toml"), "--poll-ms", "20"});
    ASSERT_GT(ServedPort(serve, "modbus: serving site test-site on 127.0.0.1:"), 0) << serve.Transcript();
    ASSERT_GE(serve.WaitForOutput("mqtt: connected to", 0, kLongWait), 0) << serve.Transcript();
    const std::string root = "kelnf/test-site/";
    ChildProcess answers({"/usr/bin/python3", TEST_CLIENTS_DIR "/mqtt_client.py", "subscribe", "--port",
                          std::to_string(broker.port()), root + "+/command/result"});
    ASSERT_GE(answers.WaitForOutput("# subscribed", 0, kLongWait), 0) << answers.Transcript();

    constexpr int kEach = 300;
    const std::string port = std::to_string(broker.port());
    struct Flood {
        std::vector<std::string> arguments;
    };
    const std::vector<Flood> floods = {
        {{"-t", root + "east/command/reset"}}, // east allows only acknowledge
        {{"-V", "mqttv5", "-D", "publish", "response-topic", root + "east/command/acknowledge", "-t",
          root + "east/command/acknowledge"}},
        {{"-t", root + "nowhere/command/acknowledge"}},
    };
    const auto started = Clock::now();
    for (const Flood &flood : floods) {
        std::vector<std::string> arguments = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-q", "1"};
        arguments.insert(arguments.end(), flood.arguments.begin(), flood.arguments.end());
        arguments.push_back("-l");
        ChildProcess publisher(arguments);
        for (int i = 0; i < kEach; ++i)
            publisher.WriteLine("x");
        publisher.CloseInput();
        EXPECT_TRUE(ExitedCleanly(publisher.Wait(kLongWait))) << publisher.Transcript();
    }
    // Once a last command for a panel the site has not is answered, every earlier one has run.
    EXPECT_TRUE(Eventually(
        [&] {
            if (answers.WaitForOutput(root + "last/command/result", 0, std::chrono::seconds(2)) >= 0)
                return true;
            RunToEnd({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-q", "1", "-t",
                      root + "last/command/acknowledge", "-m", "last"});
            return false;
        },
        kLongWait))
        << answers.Transcript() << serve.Transcript();
    serve.Signal(SIGTERM);
    EXPECT_TRUE(ExitedCleanly(serve.Wait(kLongWait))) << serve.Transcript();
    const auto elapsed = Clock::now() - started;

    // Nothing reached the line; the lines told one by one are within the pace, the rest counted.
    EXPECT_EQ(Acknowledges(*panel), 0) << panel->Transcript();
    for (const std::string &line : panel->OutputLines())
        EXPECT_NE(line, "~N");
    const int told = LinesHolding(serve, "reset refused: the site's file does not allow it") +
                     LinesHolding(serve, "is not under kelnf-reply/");
    EXPECT_LE(told, MostAllowed(elapsed)) << serve.Transcript();
    EXPECT_GE(LinesHolding(serve, " commands refused in the last second: over the pace of 5 a second; from mqtt"), 1)
        << serve.Transcript();
    EXPECT_LE(LinesHolding(serve, "the site has no such panel"), MostAllowed(elapsed) + 1) << serve.Transcript();
    EXPECT_GE(LinesHolding(serve, "for panels the site does not have"), 1) << serve.Transcript();
    const CommandRows rows = CommandRowsOf(journal, "east");
    EXPECT_LE(rows.sent, MostAllowed(elapsed)) << "rows of refusals told one by one";
    EXPECT_EQ(rows.done, 0);
    EXPECT_GT(rows.refused, 0);
    EXPECT_LE(rows.refusalRows, std::chrono::duration<double>(elapsed).count() + 2);
}

TEST(KelhostCommandPace, OnePanelServedAloneKeepsThePaceAcrossItsModbusClients) {
    TemporaryFolder folder;
    const std::string link = folder.Path("panel"), journal = folder.Path("journal.db");
    std::unique_ptr<ChildProcess> panel = StartPanel(link);
    ChildProcess serve({KELHOST_PATH, "serve", "--port", link, "--modbus", "127.0.0.1:0", "--journal",
                        journal, "--commands", "acknowledge"});
    const int port = ServedPort(serve, "modbus: serving on 127.0.0.1:");
    ASSERT_GT(port, 0) << serve.Transcript();
    ASSERT_TRUE(LinkUp(port, 1)) << serve.Transcript();
    ASSERT_TRUE(ClosesSeen(serve, 1)) << serve.Transcript();

    // Four clients, each within its own five writes a second, sixteen a second together.
    constexpr int kClients = 4, kWrites = 20;
    const auto started = Clock::now();
    WriteCounts counts;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] { AcknowledgeSlowly(port, 1, kWrites, counts); });
    for (std::thread &client : clients)
        client.join();
    serve.Signal(SIGTERM);
    EXPECT_TRUE(ExitedCleanly(serve.Wait(kLongWait))) << serve.Transcript();
    const auto elapsed = Clock::now() - started;

    EXPECT_EQ(counts.other, 0) << serve.Transcript();
    EXPECT_EQ(counts.done + counts.busy, kClients * kWrites);
    EXPECT_LE(counts.done, MostAllowed(elapsed));
    EXPECT_TRUE(Eventually([&] { return Acknowledges(*panel) == counts.done; })) << panel->Transcript();
    const CommandRows rows = CommandRowsOf(journal, link); // a panel served alone is named by its port
    EXPECT_EQ(rows.done, counts.done);
    EXPECT_EQ(rows.refused, counts.busy);
    EXPECT_LE(rows.refusalRows, std::chrono::duration<double>(elapsed).count() + 2);
    EXPECT_EQ(LinesHolding(serve, " commands refused in the last second: over the pace of 5 a second"),
              rows.refusalRows)
        << serve.Transcript();
}

} // namespace
} // namespace kelnf::test
