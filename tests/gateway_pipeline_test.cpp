// kelhost serve as a pipeline: one loop looks at the panel and hands each look to its outputs,
// none of which can hold it. Shown with real parts: serve as a program whose standard output
// is a pipe nobody reads, panelsim as the panel, hostile clients on raw sockets and a good one
// through libmodbus, and the journal read back with SQLite.
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/gateway/bounded_queue.h"
#include "kelhost/print/line_printer.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/journal_file.h"
#include "support/modbus_client.h"
#include "support/loopback.h"
#include "support/panel_frames.h"
#include "support/pseudo_terminal.h"
#include "support/raw_modbus_client.h"
#include "support/temporary_folder.h"
#include "support/unread_serve.h"

namespace kelnf::test {
namespace {

using namespace std::chrono_literals;

// A pipe the size of one page, so a few dozen lines fill it.
std::string ReadAvailable(int fd) {
    std::string text;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

TEST(LinePrinter, AReaderThatTakesNothingNeverHoldsTheWriterAndIsToldWhatItMissed) {
    OutputPipe out(true);
    ASSERT_GE(out.ends[1], 0);
    kelhost::LinePrinter printer(out.ends[1], 100);
    // Far more than the pipe and the queue hold: every Add returns all the same.
    for (int line = 0; line < 5000; ++line)
        printer.Add("change " + std::to_string(line));
    // Now the reader takes everything: the lines that waited, and how many were not kept.
    std::string shown;
    EXPECT_TRUE(Eventually([&] {
        shown += ReadAvailable(out.ends[0]);
        return shown.find("not shown: standard output was not read") != std::string::npos && printer.waiting() == 0;
    })) << shown.substr(0, 2000);
    printer.Add("after the reader came back");
    EXPECT_TRUE(Eventually([&] {
        shown += ReadAvailable(out.ends[0]);
        return shown.find("after the reader came back") != std::string::npos;
    })) << shown.substr(0, 2000);
    printer.Stop(5s);

    // Every line is either shown, in order, or counted.
    int changes = 0, missed = 0, next = 0;
    bool inOrder = true;
    std::size_t at = 0;
    while (at < shown.size()) {
        std::size_t end = shown.find('\n', at);
        const std::string line = shown.substr(at, end - at);
        at = end == std::string::npos ? shown.size() : end + 1;
        if (std::size_t change = line.find(" change "); change != std::string::npos) {
            const int number = std::stoi(line.substr(change + 8));
            inOrder = inOrder && number >= next;
            next = number + 1;
            ++changes;
        } else if (std::size_t note = line.find(" lines not shown"); note != std::string::npos) {
            missed += std::stoi(line.substr(line.rfind(' ', note - 1) + 1));
        }
    }
    EXPECT_TRUE(inOrder);
    EXPECT_GT(missed, 0);
    EXPECT_EQ(changes + missed, 5000);
}

TEST(LinePrinter, EveryAddIsOneLineWithItsControlCharactersShown) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"plain", "plain"},
        {"port /tmp/a\nb", "port /tmp/a\\nb"},
        {"cr\rtab\tbell\a", "cr\\rtab\\tbell\\x07"},
        {std::string("nul\0x", 5), "nul\\x00x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kelhost::PrintableText(c.text), c.shown);
}

TEST(BoundedQueue, KeepsWhatFitsInOrderAndCountsTheRest) {
    kelhost::BoundedQueue<int> queue(3);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(queue.Put(i), i < 3);
    uint64_t missed = 0;
    EXPECT_EQ(queue.TakeAll(0ms, missed), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(missed, 2u);
    EXPECT_TRUE(queue.Put(7));
    EXPECT_EQ(queue.TakeAll(0ms, missed), std::vector<int>{7});
    EXPECT_EQ(missed, 0u);
    queue.Close();
    EXPECT_FALSE(queue.Put(8));
}

int GoodClientInput(int port, int address) {
    ModbusClient client(port, std::chrono::seconds(5));
    const int value = client.connected() ? client.Input(1, address) : -1;
    return value < 0 ? -1 : value;
}

// The promise of serve: with its standard output never read and sixteen clients holding on in
// every way they can, an alarm from the panel reaches a seventeenth client and the journal, and
// a stop still stops it.
TEST(GatewayPipeline, AnAlarmGetsThroughWithStdoutNeverReadAndSixteenClientsHoldingOn) {
    TemporaryFolder folder;
    const std::string link = folder.Path("panel"), journal = folder.Path("journal.db");
    ChildProcess panel({PANELSIM_PATH, "-", "--link", link, "--poll-every", "200"});
    ASSERT_GE(panel.WaitForOutput("/dev/pts/"), 0) << panel.Transcript();
    OutputPipe out(true);
    UnreadServe serve({KELHOST_PATH, "serve", "--port", link, "--modbus", "127.0.0.1:0", "--journal", journal},
                      out.ends[1], folder.Path("serve.err"));
    const int port = serve.Port();
    ASSERT_GT(port, 0) << "serve listens";
    ASSERT_TRUE(Eventually([&] { return GoodClientInput(port, 1103) == 1; })) << "serve is up and hears the panel";

    // Lines enough to fill standard output many times over: each client that comes and goes
    // is two of them.
    for (int visit = 0; visit < 200; ++visit) {
        int fd = ConnectFrom("127.0.0.1", port);
        if (fd >= 0)
            close(fd);
    }
    // Sixteen clients, four from each of four addresses, each holding its slot its own way.
    const std::vector<std::unique_ptr<RawClient>> hostile = HoldEverySlot(port);
    int connected = 0;
    for (const std::unique_ptr<RawClient> &client : hostile)
        connected += client->connected() ? 1 : 0;
    EXPECT_EQ(connected, 16);

    panel.WriteLine("alarm 45 control");
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return GoodClientInput(port, 45) == 0x0001; }))
        << "the seventeenth client sees the alarm";
    const auto seen = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] {
        return QueryJournalValue(journal, "SELECT count(*) FROM events WHERE kind = 'record' AND address = '045'") ==
               "1";
    })) << "the journal holds it";
    std::printf("the alarm reached the seventeenth client %.0f ms after panelsim was told to send it\n",
                std::chrono::duration<double, std::milli>(seen - sent).count());

    // A stop still stops it, its output still unread.
    serve.Signal(SIGTERM);
    const int status = serve.Wait();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const std::unique_ptr<RawClient> &client : hostile)
        client->Close();
    const std::string shown = ReadAvailable(out.ends[0]);
    EXPECT_NE(shown.find("modbus: serving on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << shown.substr(0, 2000);
}

// A line that takes nothing (held off, as flow control holds a UART off): each command waits
// until the driver's write deadline gives it up, and is answered with a server failure within
// the client's 20 s wait; the looks are never held: an alarm sent meanwhile reaches Modbus.
TEST(GatewayPipeline, ALineThatTakesNothingHoldsOnlyTheCommandsInFlight) {
    TemporaryFolder folder;
    PseudoTerminal line;
    OutputPipe out(true);
    UnreadServe serve({KELHOST_PATH, "serve", "--port", line.path(), "--modbus", "127.0.0.1:0", "--commands",
                       "acknowledge,silence", "--watchdog", "0"},
                      out.ends[1], folder.Path("serve.err"));
    const int port = serve.Port();
    ASSERT_GT(port, 0) << "serve listens";
    ASSERT_TRUE(Eventually([&] { return GoodClientInput(port, 1103) == 1; }));
    line.HoldOutput(true);
    auto command = [port](int coil) {
        ModbusClient client(port, std::chrono::seconds(20));
        return client.connected() ? client.Command(1, coil) : -1;
    };
    int acknowledge = -1, silence = -1;
    std::thread first([&] { acknowledge = command(0); });
    std::thread second([&] { silence = command(2); });
    line.Send(AlarmOn("045"));
    EXPECT_TRUE(Eventually([&] { return GoodClientInput(port, 45) == 0x0001; })) << "the looks go on";
    first.join();
    second.join();
    EXPECT_EQ(acknowledge, EMBXSFAIL);
    EXPECT_EQ(silence, EMBXSFAIL);
    line.HoldOutput(false);
    serve.Signal(SIGTERM);
    const int status = serve.Wait();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Started the way nohup starts it, serve keeps the hang-up ignored; otherwise a hang-up stops it.
TEST(GatewayPipeline, AHangUpIgnoredAtStartStaysIgnored) {
    TemporaryFolder folder;
    const std::string link = folder.Path("panel");
    ChildProcess panel({PANELSIM_PATH, "-", "--link", link, "--poll-every", "200"});
    ASSERT_GE(panel.WaitForOutput("/dev/pts/"), 0) << panel.Transcript();
    for (const bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "started ignoring SIGHUP" : "started with SIGHUP as it comes");
        OutputPipe out(true);
        UnreadServe serve({KELHOST_PATH, "serve", "--port", link, "--modbus", "127.0.0.1:0"}, out.ends[1],
                          folder.Path("serve.err"), ignored);
        const int port = serve.Port();
        ASSERT_GT(port, 0) << "serve listens";
        ASSERT_TRUE(Eventually([&] { return GoodClientInput(port, 1103) == 1; }));
        serve.Signal(SIGHUP);
        if (ignored) {
            // A serve on its way out looks no more: a record sent after the hang-up reaching
            // Modbus shows it goes on.
            panel.WriteLine("alarm 45 control");
            EXPECT_TRUE(Eventually([&] { return GoodClientInput(port, 45) == 0x0001; })) << "it still looks";
            EXPECT_TRUE(serve.Running());
            serve.Signal(SIGTERM);
        }
        const int status = serve.Wait();
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

} // namespace
} // namespace kelnf::test
