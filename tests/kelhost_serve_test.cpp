// kelhost serve as a user runs it: panelsim plays the panel, kelhost serves the image on Modbus
// TCP, and Modbus clients (libmodbus's own client, and raw sockets for what no client library
// sends) read it, write commands, get the standard exceptions, and misbehave.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <functional>
#include <memory>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/modbus_client.h"
#include "support/raw_modbus_client.h"
#include "support/served_site.h"
#include "support/eventually.h"
#include "support/journal_file.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

bool ExitedCleanly(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// serve --port on one panelsim (its steps from stdin, a poll every 200 ms unless `panelOptions`
// says otherwise), with a journal and a port the system picks.
SiteSetup Alone(std::vector<std::string> serveOptions = {},
                std::vector<std::string> panelOptions = {"--poll-every", "200"}) {
    SiteSetup setup;
    setup.alone = true;
    setup.panels = {{"panel"}};
    setup.arguments = std::move(serveOptions);
    setup.panelOptions = std::move(panelOptions);
    return setup;
}

const std::vector<std::string> kEveryCommand = {"--commands", "acknowledge,silence,reset"};

// serve --port on a panelsim allowing every command, and a libmodbus client connected to it.
struct ServedWithClient {
    ServedSite served{Alone(kEveryCommand)};
    std::unique_ptr<ModbusClient> client;

    // False (with why) when serve or the client did not come up.
    testing::AssertionResult Up() {
        if (served.port() <= 0)
            return testing::AssertionFailure() << "serve did not serve\n" << served.Transcripts();
        client = std::make_unique<ModbusClient>(served.port());
        if (!client->connected())
            return testing::AssertionFailure() << "no connection\n" << served.Transcripts();
        return testing::AssertionSuccess();
    }
};

TEST(KelhostServe, ReadsTheImageWhereTheRegisterMapPlacesIt) {
    ServedWithClient s;
    ASSERT_TRUE(s.Up());
    ModbusClient &client = *s.client;
    s.served.panel("panel").WriteLine("alarm 45 control");
    s.served.panel("panel").WriteLine("trouble T05");
    s.served.panel("panel").WriteLine("alarm 999 monitor");
    s.served.panel("panel").WriteLine("reset");
    EXPECT_TRUE(client.InputBecomes(1, 45, 0x0001)) << s.served.Transcripts();
    EXPECT_TRUE(client.InputBecomes(1, 1101, 1)) << s.served.Transcripts();
    uint16_t registers[125] = {};
    ASSERT_EQ(modbus_read_input_registers(client.get(), 979, 125, registers), 125);
    EXPECT_EQ(registers[999 - 979], 0x0002) << "point 999";
    EXPECT_EQ(registers[1005 - 979], 0x0001) << "T05";
    EXPECT_EQ(registers[1100 - 979], 0x03) << "G";
    EXPECT_EQ(registers[1103 - 979], 1) << "link";
    ASSERT_EQ(modbus_read_registers(client.get(), 1101, 2, registers), 2);
    EXPECT_EQ(registers[0], 1) << "R";
    // C: every poll sets it and the watchdog clears it every 5 s.
    EXPECT_TRUE(client.InputBecomes(1, 1102, 1)) << s.served.Transcripts();
}

TEST(KelhostServe, CoilsSendTheirCommandsOnlyWhenOnAtTheClientsWriteRateAndReadZero) {
    ServedWithClient s;
    ASSERT_TRUE(s.Up());
    modbus_t *m = s.client->get();
    ASSERT_EQ(modbus_write_bit(m, 0, 1), 1) << modbus_strerror(errno);
    ASSERT_EQ(modbus_write_bit(m, 1, 0), 1) << modbus_strerror(errno);
    ASSERT_EQ(modbus_write_bit(m, 1, 1), 1) << modbus_strerror(errno);
    const uint8_t onOffOn[3] = {1, 0, 1};
    ASSERT_EQ(modbus_write_bits(m, 0, 3, onOffOn), 3) << modbus_strerror(errno);
    ASSERT_EQ(modbus_write_bit(m, 2, 1), 1) << modbus_strerror(errno);
    EXPECT_TRUE(Eventually([&] { return s.served.Commands("panel").size() >= 5; })) << s.served.Transcripts();
    // A client writes at most five times a second, with a burst of five: the next writes wait
    // for the budget to fill again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(s.served.Commands("panel"), (std::vector<std::string>{"~L", "~N", "~L", "~M", "~M"}))
        << s.served.Transcripts();
    uint8_t coils[3] = {9, 9, 9};
    ASSERT_EQ(modbus_read_bits(m, 0, 3, coils), 3);
    EXPECT_EQ(coils[0] + coils[1] + coils[2], 0);
}

// Holding register 1101 is R, as the tag address writes it: 0 or 1, and 1 sends the reset.
TEST(KelhostServe, HoldingRegisterRIsWrittenAsTheTagAndOneSendsTheReset) {
    ServedWithClient s;
    ASSERT_TRUE(s.Up());
    ModbusClient &client = *s.client;
    s.served.panel("panel").WriteLine("reset");
    ASSERT_TRUE(client.InputBecomes(1, 1101, 1)) << s.served.Transcripts();
    ASSERT_EQ(modbus_write_register(client.get(), 1101, 0), 1) << modbus_strerror(errno);
    EXPECT_TRUE(client.InputBecomes(1, 1101, 0)) << s.served.Transcripts();
    EXPECT_TRUE(s.served.Commands("panel").empty()) << "a write of 0 sends nothing";
    const uint16_t reset[1] = {1};
    ASSERT_EQ(modbus_write_registers(client.get(), 1101, 1, reset), 1) << modbus_strerror(errno);
    EXPECT_TRUE(client.InputBecomes(1, 1101, 1)) << s.served.Transcripts();
    EXPECT_TRUE(Eventually([&] { return !s.served.Commands("panel").empty(); })) << s.served.Transcripts();
    EXPECT_EQ(s.served.Commands("panel"), std::vector<std::string>{"~N"}) << "a write of 1 to R sends the reset";
}

// Every request the map has no place for gets its exception, sends nothing, and leaves the
// connection serving.
TEST(KelhostServe, RequestsTheMapLacksAreRefusedAndSendNothing) {
    ServedWithClient s;
    ASSERT_TRUE(s.Up());
    ModbusClient &client = *s.client;
    s.served.panel("panel").WriteLine("alarm 45 control");
    ASSERT_TRUE(client.InputBecomes(1, 45, 0x0001)) << s.served.Transcripts();
    struct Refused {
        const char *what;
        std::function<int()> call;
        int error;
    };
    modbus_t *m = client.get();
    uint16_t word = 0, registers[5] = {};
    uint8_t bit = 0;
    uint8_t reply[MODBUS_MAX_PDU_LENGTH];
    const uint16_t resetAndActivity[2] = {1, 0};
    const Refused refusals[] = {
        {"input register 1105", [&] { return modbus_read_input_registers(m, 1105, 1, &word); }, EMBXILADD},
        {"input registers 1101-1105", [&] { return modbus_read_input_registers(m, 1101, 5, registers); }, EMBXILADD},
        {"holding register 1100", [&] { return modbus_read_registers(m, 1100, 1, &word); }, EMBXILADD},
        {"holding register 1103", [&] { return modbus_read_registers(m, 1103, 1, &word); }, EMBXILADD},
        {"coil 3", [&] { return modbus_read_bits(m, 3, 1, &bit); }, EMBXILADD},
        {"write coil 3", [&] { return modbus_write_bit(m, 3, 1); }, EMBXILADD},
        {"write register 1100", [&] { return modbus_write_register(m, 1100, 0); }, EMBXILADD},
        {"write registers 1102-1103", [&] { return modbus_write_registers(m, 1102, 2, resetAndActivity); },
         EMBXILADD},
        {"write C, which only the watchdog clears", [&] { return modbus_write_register(m, 1102, 0); }, EMBXILADD},
        {"write registers R and C", [&] { return modbus_write_registers(m, 1101, 2, resetAndActivity); },
         EMBXILADD},
        {"write R 2", [&] { return modbus_write_register(m, 1101, 2); }, EMBXILVAL},
        {"write R 257", [&] { return modbus_write_register(m, 1101, 257); }, EMBXILVAL},
        {"discrete inputs", [&] { return modbus_read_input_bits(m, 0, 1, &bit); }, EMBXILFUN},
        {"mask write", [&] { return modbus_mask_write_register(m, 1101, 0xFF, 0); }, EMBXILFUN},
        {"report server id", [&] { return modbus_report_slave_id(m, sizeof reply, reply); }, EMBXILFUN},
    };
    for (const Refused &refused : refusals)
        EXPECT_EQ(Refusal(refused.call), refused.error) << refused.what << ": " << modbus_strerror(errno);
    // A command that was sent would be here by the time a later command is.
    ASSERT_EQ(client.Command(1, 0), 0);
    EXPECT_TRUE(Eventually([&] { return !s.served.Commands("panel").empty(); })) << s.served.Transcripts();
    EXPECT_EQ(s.served.Commands("panel"), std::vector<std::string>{"~L"}) << "no refused request sent anything";
    EXPECT_EQ(client.Input(1, 45), 0x0001) << "and the connection still serves";
}

// What the run saw is in the journal once serve has stopped: the panel's records as record rows
// (none read from the image as a change), the host's commands as command rows.
TEST(KelhostServe, TheJournalHoldsThePanelsRecordsAndTheHostsCommands) {
    ServedWithClient s;
    ASSERT_TRUE(s.Up());
    ModbusClient &client = *s.client;
    s.served.panel("panel").WriteLine("alarm 45 control");
    s.served.panel("panel").WriteLine("reset");
    ASSERT_TRUE(client.InputBecomes(1, 1101, 1)) << s.served.Transcripts();
    ASSERT_EQ(client.Command(1, 0), 0) << "acknowledge";
    ASSERT_EQ(modbus_write_register(client.get(), 1101, 0), 1) << modbus_strerror(errno);
    ASSERT_TRUE(client.InputBecomes(1, 1101, 0)) << s.served.Transcripts();

    s.served.serve().Signal(SIGTERM);
    EXPECT_TRUE(ExitedCleanly(s.served.serve().Wait())) << s.served.Transcripts();
    ChildProcess history({KELHOST_PATH, "history", "--journal", s.served.journal(), "--csv"});
    EXPECT_TRUE(ExitedCleanly(history.Wait())) << history.Transcript();
    bool alarm = false, acknowledge = false;
    for (const std::string &row : history.OutputLines()) {
        alarm = alarm || (row.find(",045,") != std::string::npos && row.find("alarm") != std::string::npos);
        acknowledge = acknowledge || (row.find("!A") != std::string::npos && row.find("modbus 127.0.0.1:") != std::string::npos);
    }
    EXPECT_TRUE(alarm) << history.Transcript();
    EXPECT_TRUE(acknowledge) << history.Transcript();
    // The panel reset once; the host's write of R is a command row, never the panel's reset.
    EXPECT_EQ(QueryJournalValue(s.served.journal(),
                                "SELECT count(*) FROM events WHERE kind = 'record' AND text = 'system reset'"),
              "1");
    EXPECT_EQ(QueryJournalValue(s.served.journal(), "SELECT count(*) FROM events WHERE kind = 'change'"), "0");
    EXPECT_EQ(QueryJournalValue(s.served.journal(), "SELECT count(*) FROM events WHERE kind = 'command' AND "
                                                    "address = '!R' AND new_value = 0 AND result = 0"),
              "1");
}


// Write coil 0 ON (an acknowledge) for unit 1, as bytes.
const std::vector<uint8_t> kAcknowledgeFrame = {0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00, 0x00, 0xFF, 0x00};

TEST(KelhostServe, AClientKeepsBeingServedWhileOthersSendGarbageVanishMidFrameOrCrowdIn) {
    ServedSite served(Alone(kEveryCommand));
    ASSERT_GT(served.port(), 0) << served.Transcripts();
    ModbusClient client(served.port());
    ASSERT_TRUE(client.connected()) << served.Transcripts();
    served.panel("panel").WriteLine("alarm 45 control");
    ASSERT_TRUE(client.InputBecomes(1, 45, 0x0001)) << served.Transcripts();

    RawClient garbage(served.port()), vanishing(served.port()), stalled(served.port());
    ASSERT_TRUE(garbage.connected() && vanishing.connected() && stalled.connected());
    const std::vector<uint8_t> halfFrame(kAcknowledgeFrame.begin(), kAcknowledgeFrame.begin() + 9);
    ASSERT_TRUE(garbage.Send({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'}));
    ASSERT_TRUE(vanishing.Send(halfFrame));
    vanishing.Close();
    ASSERT_TRUE(stalled.Send(halfFrame));
    for (int read = 0; read < 50; ++read)
        ASSERT_EQ(client.Input(1, 45), 0x0001) << read << served.Transcripts();
    EXPECT_TRUE(garbage.ClosedByServer()) << "a header that is not Modbus TCP's ends the connection";
    EXPECT_TRUE(stalled.ClosedByServer()) << "a frame cut short ends the connection";

    // As many clients as the server takes, and one more, which it closes at once.
    EXPECT_TRUE(Eventually([&] {
        int closed = 0;
        for (const std::string &line : served.serve().OutputLines())
            closed += line.find(" closed: ") != std::string::npos;
        return closed == 3;
    })) << "the garbage, the vanished and the stalled client are gone" << served.Transcripts();
    // As many clients as the server takes, at most four from one address; one more takes the
    // slot of the one idle longest.
    const char *sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 15; ++i) { // with the client above, 16
        crowd.push_back(std::make_unique<RawClient>(served.port(), sources[i / 4]));
        EXPECT_EQ(crowd.back()->Input(45), 0x0001) << i << served.Transcripts();
    }
    EXPECT_EQ(client.Input(1, 45), 0x0001) << "the first client has just been served";
    RawClient oneTooMany(served.port(), "127.0.0.6");
    EXPECT_EQ(oneTooMany.Input(45), 0x0001) << served.Transcripts();
    EXPECT_TRUE(crowd.front()->ClosedByServer()) << "the client idle longest made room";
    EXPECT_GE(served.serve().WaitForOutput("closed to make room for 127.0.0.6:"), 0) << served.Transcripts();
    EXPECT_EQ(client.Input(1, 45), 0x0001) << "the connected client is still served";
    RawClient fifthFromOneAddress(served.port(), "127.0.0.3");
    EXPECT_TRUE(fifthFromOneAddress.ClosedByServer()) << "four clients from one address at most";
    crowd.clear();

    // The channel is free: a command still goes through at once, and nothing of the half
    // frames was sent.
    ASSERT_EQ(modbus_write_bit(client.get(), 2, 1), 1) << modbus_strerror(errno);
    EXPECT_TRUE(Eventually([&] { return !served.Commands("panel").empty(); })) << served.Transcripts();
    EXPECT_EQ(served.Commands("panel"), std::vector<std::string>{"~M"}) << served.Transcripts();
    EXPECT_TRUE(Eventually([&] { return ModbusClient(served.port()).Input(1, 45) == 0x0001; }))
        << "the crowd's slots are free again" << served.Transcripts();

    served.serve().Signal(SIGINT);
    EXPECT_TRUE(ExitedCleanly(served.serve().Wait())) << served.Transcripts();
}

// Remote reset and silence of a fire panel are for the site to allow: without --commands every
// write is refused, and each command is allowed on its own.
TEST(KelhostServe, WithoutCommandsEveryWriteIsRefusedWithIllegalFunctionAndReadsGoOn) {
    ServedSite served(Alone());
    ASSERT_GT(served.port(), 0) << served.Transcripts();
    ModbusClient client(served.port());
    ASSERT_TRUE(client.connected()) << served.Transcripts();
    served.panel("panel").WriteLine("alarm 45 control");
    EXPECT_TRUE(client.InputBecomes(1, 45, 0x0001)) << served.Transcripts();

    modbus_t *m = client.get();
    const uint8_t bits[3] = {1, 1, 1};
    const uint16_t words[2] = {1, 0};
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 0, 1); }), EMBXILFUN);
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 1, 0); }), EMBXILFUN);
    EXPECT_EQ(Refusal([&] { return modbus_write_bits(m, 0, 3, bits); }), EMBXILFUN);
    EXPECT_EQ(Refusal([&] { return modbus_write_register(m, 1101, 1); }), EMBXILFUN);
    EXPECT_EQ(Refusal([&] { return modbus_write_registers(m, 1101, 2, words); }), EMBXILFUN);
    uint16_t reset = 9;
    EXPECT_EQ(modbus_read_registers(m, 1101, 1, &reset), 1);
    EXPECT_EQ(reset, 0);

    served.serve().Signal(SIGTERM);
    EXPECT_TRUE(ExitedCleanly(served.serve().Wait())) << served.Transcripts();
    EXPECT_TRUE(served.Commands("panel").empty()) << served.Transcripts();
    for (const std::string &line : served.serve().OutputLines())
        EXPECT_EQ(line.find(": write "), std::string::npos) << line;
}

TEST(KelhostServe, EachCommandIsAllowedOnItsOwn) {
    ServedSite served(Alone({"--commands", "silence"}));
    ASSERT_GT(served.port(), 0) << served.Transcripts();
    ModbusClient client(served.port());
    ASSERT_TRUE(client.connected()) << served.Transcripts();
    modbus_t *m = client.get();
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 0, 1); }), EMBXILFUN) << "acknowledge";
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(m, 1, 1); }), EMBXILFUN) << "reset";
    EXPECT_EQ(Refusal([&] { return modbus_write_register(m, 1101, 1); }), EMBXILFUN) << "reset through R";
    ASSERT_EQ(modbus_write_bit(m, 2, 1), 1) << modbus_strerror(errno);
    EXPECT_TRUE(Eventually([&] { return !served.Commands("panel").empty(); })) << served.Transcripts();
    EXPECT_EQ(served.Commands("panel"), std::vector<std::string>{"~M"});

    for (const char *wrong : {"silence,silence", "reboot", "acknowledge,"}) {
        ChildProcess refused({KELHOST_PATH, "serve", "--port", "ttyS0", "--commands", wrong});
        const int status = refused.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 64) << wrong << refused.Transcript();
    }
    served.serve().Signal(SIGTERM);
    EXPECT_TRUE(ExitedCleanly(served.serve().Wait())) << served.Transcripts();
}

TEST(KelhostServe, ACommandThatCannotBeSentAnswersServerDeviceFailure) {
    ServedSite served(Alone({"--watchdog", "0", "--commands", "acknowledge,reset"}));
    ASSERT_GT(served.port(), 0) << served.Transcripts();
    ModbusClient client(served.port());
    ASSERT_TRUE(client.connected()) << served.Transcripts();
    ASSERT_EQ(modbus_write_bit(client.get(), 0, 1), 1) << modbus_strerror(errno);
    ASSERT_GE(served.panel("panel").WaitForOutput("~L"), 0) << served.Transcripts();

    // The panel's end of the line goes away: writes on the driver's end fail.
    served.panel("panel").Signal(SIGTERM);
    ASSERT_TRUE(ExitedCleanly(served.panel("panel").Wait())) << served.Transcripts();
    EXPECT_EQ(Refusal([&] { return modbus_write_bit(client.get(), 0, 1); }), EMBXSFAIL);
    EXPECT_EQ(Refusal([&] { return modbus_write_register(client.get(), 1101, 1); }), EMBXSFAIL);
    EXPECT_EQ(modbus_write_bit(client.get(), 0, 0), 1) << "OFF sends nothing, so nothing fails";
    EXPECT_GE(served.serve().WaitForOutput(": write 1 to !A, result 2"), 0) << served.Transcripts();
    EXPECT_TRUE(client.InputBecomes(1, 1101, 1)) << "R is stored all the same, and a look has seen it";

    served.serve().Signal(SIGTERM);
    EXPECT_TRUE(ExitedCleanly(served.serve().Wait())) << served.Transcripts();
    // The reset that did not go out is a command row with its result, not the panel's reset.
    EXPECT_EQ(QueryJournalValue(served.journal(), "SELECT count(*) FROM events WHERE kind IN ('change', 'record')"),
              "0");
    EXPECT_EQ(QueryJournalValue(served.journal(),
                                "SELECT result FROM events WHERE kind = 'command' AND address = '!R'"),
              "2");
}

// What serve cannot set up stops it before any channel starts: the port is left free.
TEST(KelhostServe, AnAddressOrJournalItCannotUseStopsItBeforeTheChannelStarts) {
    TemporaryFolder folder;
    std::string link = folder.Path("panel");
    ChildProcess panel({PANELSIM_PATH, "-", "--link", link});
    ASSERT_EQ(panel.WaitForOutput("/dev/pts/"), 0) << panel.Transcript();
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&address), &size), 0);
    std::string takenEndpoint = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    std::string notAJournal = folder.Path("notes.txt");
    FILE *notes = std::fopen(notAJournal.c_str(), "w");
    ASSERT_NE(notes, nullptr);
    std::fputs("not a journal, and long enough to be read as something other than a database\n", notes);
    std::fclose(notes);

    struct Case {
        std::vector<std::string> options;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {{"--modbus", "localhost:1502"}, 64, "is not an IPv4 address and a port"},
        {{"--modbus", "127.0.0.1"}, 64, "is not an IPv4 address and a port"},
        {{"--modbus", "127.0.0.1:65536"}, 64, "is not an IPv4 address and a port"},
        {{"--modbus", "::1:1502"}, 64, "is not an IPv4 address and a port"},
        {{"--modbus", "0.1.2.3:15041"}, 64, "0.1.2.3:15041"},
        {{"--modbus", "224.0.0.1:1502"}, 64, "224.0.0.1:1502"},
        {{"--modbus", "255.255.255.255:1502"}, 64, "255.255.255.255:1502"},
        {{"--modbus", "127.0.0.1:-0"}, 64, "127.0.0.1:-0"},
        {{"--poll-ms", "5"}, 64, "--poll-ms"},
        {{"--modbus", takenEndpoint}, 2, "cannot listen for Modbus TCP on " + takenEndpoint},
        {{"--modbus", "127.0.0.1:0", "--journal", notAJournal}, 2, notAJournal},
        {{"--modbus", "127.0.0.1:0", "--journal", folder.Path("")}, 2, "cannot open the journal"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> arguments = {KELHOST_PATH, "serve", "--port", link};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ChildProcess serve(arguments);
        int status = serve.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode) << c.options[1] << serve.Transcript();
        EXPECT_GE(serve.WaitForError(c.message), 0) << serve.Transcript();
        EXPECT_LT(serve.WaitForOutput("starting client", 0, std::chrono::milliseconds(0)), 0) << serve.Transcript();
    }
    close(taken);
    // The line was never taken: a channel starts on it now.
    ChildProcess shell({KELHOST_PATH, "shell", "--port", link});
    EXPECT_GE(shell.WaitForError("started on pts/"), 0) << shell.Transcript();
    shell.WriteLine("quit");
    EXPECT_TRUE(ExitedCleanly(shell.Wait())) << shell.Transcript();
}

// The panel's records reach the journal and the printed lines one by one, whatever the looks
// see of them: an alarm set and cleared within one look is two rows, labels and all, and a
// record cut on the line is a row of its own before the record that follows it. The image (and
// so Modbus) may show neither the alarm nor its clear; nothing here depends on it.
TEST(KelhostServe, EveryRecordIsARowAndALineInOrderEvenWhenALookSeesNoChange) {
    // No polls of the panel's own: a poll byte in the pause would be taken into the cut record.
    // Without polls the link is silent, so no watchdog either.
    ServedSite served(Alone({"--watchdog", "0"}, {}));
    ASSERT_GT(served.port(), 0) << served.Transcripts();

    served.panel("panel").WriteLine("alarm 45 monitor Stair 2 level 3\nclear-alarm 45 monitor Stair 2 level 3");
    // Once they are printed the receive thread reads the line as it comes, so the record below
    // is cut by its pause on the line, not by bytes that waited for the thread's first read.
    ASSERT_GE(served.serve().WaitForOutput(" #2 "), 0) << served.Transcripts();
    std::string cut = "raw 1b";
    for (int byte = 0; byte < 52; ++byte)
        cut += " 41";
    served.panel("panel").WriteLine(cut);
    served.panel("panel").WriteLine("wait 1000"); // far beyond the read timeout of 40 ms
    served.panel("panel").WriteLine("alarm 46 smoke Kitchen");

    struct Expected {
        const char *sequence, *kind, *address, *oldValue, *newValue, *text, *line;
    };
    const Expected expected[] = {
        {"1", "record", "045", "0", "2", "alarm 045 Stair 2 level 3",
         "#1 alarm 045 Stair 2 level 3 (045 set: monitor alarm)"},
        {"2", "record", "045", "2", "0", "alarm cleared 045 Stair 2 level 3",
         "#2 alarm cleared 045 Stair 2 level 3 (045 cleared: monitor alarm)"},
        {"3", "cut", "NULL", "NULL", "NULL", "a record cut after 52 of 85 bytes",
         "#3 a record cut after 52 of 85 bytes"},
        {"4", "record", "046", "0", "1", "alarm 046 Kitchen", "#4 alarm 046 Kitchen (046 set: alarm)"},
    };
    // Printed once the journal holds its row.
    ASSERT_GE(served.serve().WaitForOutput(" #4 "), 0) << served.Transcripts();
    served.serve().Signal(SIGTERM);
    ASSERT_TRUE(ExitedCleanly(served.serve().Wait())) << served.Transcripts();

    const Rows rows = QueryJournal(served.journal(), "SELECT sequence, kind, address, old_value, new_value, text "
                                                     "FROM events WHERE sequence IS NOT NULL ORDER BY id");
    ASSERT_EQ(rows.size(), std::size(expected)) << served.Transcripts();
    const std::regex entryLine(R"(^\S+ \S+ (#\d.*)$)"); // after the time stamp
    std::vector<std::string> printed;
    for (const std::string &line : served.serve().OutputLines())
        if (std::smatch match; std::regex_match(line, match, entryLine))
            printed.push_back(match[1].str());
    ASSERT_EQ(printed.size(), std::size(expected)) << served.Transcripts();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Expected &e = expected[i];
        EXPECT_EQ(rows[i], (std::vector<std::string>{e.sequence, e.kind, e.address, e.oldValue, e.newValue, e.text}))
            << i;
        EXPECT_EQ(printed[i], e.line);
    }
}

// Killed outright in the middle of a burst of records, serve leaves a sound journal holding
// every record it had printed: each look's rows are committed before its lines are printed.
TEST(KelhostServe, KilledMidBurstItsJournalHoldsEveryChangeItPrinted) {
    ServedSite served(Alone({"--poll-ms", "10"}));
    ASSERT_GT(served.port(), 0) << served.Transcripts();
    for (int point = 0; point < 1000; ++point) {
        served.panel("panel").WriteLine("alarm " + std::to_string(point));
        served.panel("panel").WriteLine("wait 10");
    }
    const std::regex recordLine(R"( #(\d+) alarm \d{3} )");
    auto printedPoints = [&] {
        int count = 0;
        for (const std::string &line : served.serve().OutputLines())
            count += std::regex_search(line, recordLine);
        return count;
    };
    ASSERT_TRUE(Eventually([&] { return printedPoints() >= 50; })) << served.Transcripts();
    served.serve().Signal(SIGKILL);
    served.serve().Wait();
    int printed = printedPoints();
    EXPECT_LT(printed, 1000) << "the kill came after the burst";

    EXPECT_EQ(QueryJournalValue(served.journal(), "PRAGMA integrity_check"), "ok");
    Rows rows = QueryJournal(served.journal(), "SELECT sequence FROM events WHERE kind = 'record'");
    std::set<std::string> recorded;
    for (const std::vector<std::string> &row : rows)
        recorded.insert(row.at(0));
    int checked = 0;
    for (const std::string &line : served.serve().OutputLines()) {
        std::smatch match;
        if (!std::regex_search(line, match, recordLine))
            continue;
        ++checked;
        EXPECT_TRUE(recorded.count(match[1].str())) << "printed but not in the journal: " << line;
    }
    EXPECT_EQ(checked, printed);
}

} // namespace
} // namespace kelnf::test
