// kelhost serve --config as a site runs it: several panelsim panels, one serve from the site's
// file, and libmodbus's client reading each panel through its unit id. Panels die, come back on
// new lines and are added, removed and changed by a hang-up while the others stream.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <modbus/modbus.h>
#include <mutex>
#include <regex>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/journal_file.h"
#include "support/listening_port.h"
#include "support/modbus_client.h"
#include "support/served_site.h"
#include "support/mqtt_broker.h"
#include "support/temporary_folder.h"
#include "support/unread_serve.h"

namespace kelnf::test {
namespace {

// A site of `panels`, each with a panelsim behind its link if `simulated` names it; `environment`:
// variables serve starts with ("NAME=VALUE"), beside the test's own.
SiteSetup SiteOf(std::vector<SitePanel> panels, const std::set<std::string> &simulated,
                std::vector<std::string> environment = {}) {
    for (SitePanel &panel : panels)
        panel.simulated = simulated.count(panel.name) != 0;
    SiteSetup setup;
    setup.panels = std::move(panels);
    setup.environment = std::move(environment);
    return setup;
}

constexpr int kLinkRegister = 1103;

// Numbers 1..count in order, each once.
bool Consecutive(const std::vector<int> &numbers, int count) {
    if (static_cast<int>(numbers.size()) != count)
        return false;
    for (int i = 0; i < count; ++i)
        if (numbers[static_cast<std::size_t>(i)] != i + 1)
            return false;
    return true;
}

TEST(KelhostSite, EachPanelIsItsOwnUnitAndItsAlarmShowsOnlyThere) {
    ServedSite site(SiteOf({{"east", 1, "[\"acknowledge\"]"}, {"west", 2}}, {"east", "west"}));
    ASSERT_GT(site.port(), 0) << site.Transcripts();
    ModbusClient client(site.port());
    ASSERT_TRUE(client.connected());

    site.panel("east").WriteLine("alarm 45 monitor Stair 2");
    site.panel("west").WriteLine("trouble T05");
    EXPECT_TRUE(client.InputBecomes(1, 45, 0x0002)) << site.Transcripts();
    EXPECT_TRUE(client.InputBecomes(2, 1005, 0x0001)) << site.Transcripts();
    EXPECT_EQ(client.Input(2, 45), 0) << "east's alarm is not west's";
    EXPECT_EQ(client.Input(1, 1005), 0) << "west's trouble is not east's";
    EXPECT_TRUE(client.InputBecomes(1, kLinkRegister, 1));
    EXPECT_TRUE(client.InputBecomes(2, kLinkRegister, 1));
    // A unit id that leads to no panel: gateway path unavailable, 0 and 248 included.
    for (int unit : {0, 3, 247, 248})
        EXPECT_EQ(client.Input(unit, 45), -1 - EMBXGPATH) << "unit " << unit;
    // pymodbus (Debian's python3-pymodbus), a client that shares no code with the server, reads
    // the same through the unit ids.
    ChildProcess pymodbus({"/usr/bin/python3", TEST_CLIENTS_DIR "/read_units.py", std::to_string(site.port()), "1:45",
                           "2:45", "2:1005", "1:1005", "3:45"});
    EXPECT_EQ(pymodbus.Wait(std::chrono::seconds(60)), 0) << pymodbus.Transcript();
    EXPECT_EQ(pymodbus.OutputLines(), (std::vector<std::string>{"unit 1 45 2", "unit 2 45 0", "unit 2 1005 1",
                                                                 "unit 1 1005 0", "unit 3 45 exception 10"}))
        << pymodbus.Transcript();

    // Commands follow each panel's own list.
    EXPECT_EQ(client.Command(1, 0), 0) << site.Transcripts();
    EXPECT_GE(site.panel("east").WaitForOutput("~L"), 0);
    EXPECT_EQ(client.Command(2, 0), EMBXILFUN) << "west allows no command";
    EXPECT_GE(site.serve().WaitForOutput("east: #1 alarm 045 Stair 2"), 0) << site.Transcripts();
    EXPECT_GE(site.serve().WaitForOutput("west: #1 trouble T05"), 0) << site.Transcripts();

    site.serve().Signal(SIGTERM);
    EXPECT_EQ(site.serve().Wait(), 0) << site.Transcripts();
    for (const std::string &line : site.panel("west").OutputLines())
        EXPECT_NE(line, "~L") << "the acknowledge went to east alone";
    // One journal, each row naming its panel; west's refused acknowledge is there too, refused.
    EXPECT_EQ(QueryJournal(site.journal(), "SELECT panel, kind, address, result FROM events WHERE kind IN "
                                           "('record', 'command') ORDER BY panel, kind, address"),
              (Rows{{"east", "command", "!A", "0"},
                    {"east", "record", "045", "NULL"},
                    {"west", "command", "!A", "1"},
                    {"west", "record", "T05", "NULL"}}));
}

TEST(KelhostSite, APanelWhoseLineDiesComesBackWhileTheOthersStreamAndAMissingPortIsRetried) {
    ServedSite site(SiteOf({{"east", 1}, {"west", 2}, {"north", 3}}, {"east", "west"}));
    ASSERT_GT(site.port(), 0) << site.Transcripts();
    ModbusClient client(site.port());
    ASSERT_TRUE(client.connected());
    EXPECT_GE(site.serve().WaitForOutput("north: port not opened: "), 0) << site.Transcripts();
    EXPECT_TRUE(client.InputBecomes(2, kLinkRegister, 1)) << site.Transcripts();
    EXPECT_EQ(client.Input(3, kLinkRegister), 0) << "north has no line yet";

    // west's simulator dies; east streams the whole time; west comes back on a new line.
    int sent = 0;
    auto stream = [&](int records) {
        for (int i = 0; i < records; ++i, ++sent)
            site.panel("east").WriteLine((sent % 2 == 0 ? "alarm " : "clear-alarm ") + std::to_string(100 + sent / 2));
    };
    stream(20);
    site.StopPanel("west");
    stream(20);
    EXPECT_TRUE(client.InputBecomes(2, kLinkRegister, 0)) << site.Transcripts();
    EXPECT_GE(site.serve().WaitForOutput("west: link silent"), 0) << site.Transcripts();
    stream(20);
    site.StartPanel("west");
    site.StartPanel("north");
    stream(20);
    EXPECT_TRUE(client.InputBecomes(2, kLinkRegister, 1)) << site.Transcripts();
    EXPECT_TRUE(client.InputBecomes(3, kLinkRegister, 1)) << site.Transcripts();
    EXPECT_GE(site.serve().WaitForOutput("north: port opened"), 0) << site.Transcripts();
    site.panel("west").WriteLine("alarm 7");
    site.panel("north").WriteLine("alarm 8");
    EXPECT_TRUE(client.InputBecomes(2, 7, 0x0001)) << site.Transcripts();
    EXPECT_TRUE(client.InputBecomes(3, 8, 0x0001)) << site.Transcripts();

    EXPECT_TRUE(Eventually([&] { return static_cast<int>(site.RecordNumbers("east").size()) >= sent; }))
        << site.Transcripts();
    site.serve().Signal(SIGTERM);
    EXPECT_EQ(site.serve().Wait(), 0) << site.Transcripts();
    EXPECT_TRUE(Consecutive(site.RecordNumbers("east"), sent)) << site.Transcripts();
}

TEST(KelhostSite, AHangUpStartsAddedPanelsStopsRemovedOnesRestartsChangedOnesAndLeavesTheRestAlone) {
    ServedSite site(SiteOf({{"east", 1}, {"west", 2}, {"south", 3}}, {"east", "west", "south"}));
    ASSERT_GT(site.port(), 0) << site.Transcripts();
    ModbusClient client(site.port());
    ASSERT_TRUE(client.connected());
    for (int unit : {1, 2, 3})
        EXPECT_TRUE(client.InputBecomes(unit, kLinkRegister, 1)) << site.Transcripts();
    site.StartPanel("north");

    // east untouched and streaming; west removed; south changed (a new unit id, in place); north added.
    int sent = 0;
    auto stream = [&](int records) {
        for (int i = 0; i < records; ++i, ++sent)
            site.panel("east").WriteLine((sent % 2 == 0 ? "alarm " : "clear-alarm ") + std::to_string(100 + sent / 2));
    };
    stream(20);
    site.Rewrite({{"east", 1}, {"south", 5}, {"north", 4}});
    site.serve().Signal(SIGHUP);
    stream(20);
    EXPECT_GE(site.serve().WaitForOutput("site: panel west removed: stopped"), 0) << site.Transcripts();
    EXPECT_GE(site.serve().WaitForOutput("site: panel south changed in place: unit_id 3 -> 5; its channel, image "
                                         "and feed go on"),
              0);
    EXPECT_GE(site.serve().WaitForOutput("site: panel north added: started as unit 4"), 0);
    stream(20);
    EXPECT_TRUE(client.InputBecomes(4, kLinkRegister, 1)) << site.Transcripts();
    EXPECT_TRUE(client.InputBecomes(5, kLinkRegister, 1)) << site.Transcripts();
    EXPECT_EQ(client.Input(2, 45), -1 - EMBXGPATH) << "west is gone";
    EXPECT_EQ(client.Input(3, 45), -1 - EMBXGPATH) << "south moved to unit 5";
    site.panel("north").WriteLine("alarm 9");
    EXPECT_TRUE(client.InputBecomes(4, 9, 0x0001)) << site.Transcripts();

    // A file with a mistake changes nothing.
    site.RewriteText("[site]\nname = \"test-site\"\n[[panel]]\nname = \"east\"\n");
    const std::size_t before = site.serve().OutputLines().size();
    site.serve().Signal(SIGHUP);
    EXPECT_GE(site.serve().WaitForOutput("has mistakes; the site runs on as it was", before), 0) << site.Transcripts();
    EXPECT_GE(site.serve().WaitForOutput("site.toml:3: panel \"east\": port is missing", before), 0) << site.Transcripts();
    stream(10);
    EXPECT_TRUE(client.InputBecomes(4, kLinkRegister, 1));

    EXPECT_TRUE(Eventually([&] { return static_cast<int>(site.RecordNumbers("east").size()) >= sent; }))
        << site.Transcripts();
    site.serve().Signal(SIGTERM);
    EXPECT_EQ(site.serve().Wait(), 0) << site.Transcripts();
    EXPECT_TRUE(Consecutive(site.RecordNumbers("east"), sent)) << "east was never restarted\n" << site.Transcripts();
    int eastStarts = 0;
    for (const std::string &line : site.serve().OutputLines())
        eastStarts += line.find("east: started client") != std::string::npos;
    EXPECT_EQ(eastStarts, 1);
}

TEST(KelhostSite, TheCommandLineTakesAFileOrAPortAndCheckOnlyChecks) {
    TemporaryFolder folder;
    const std::string good = folder.Path("good.toml");
    WriteFile(good, SiteFile(folder, {{"east", 1}, {"west", 2, "[\"reset\"]"}}, ""));
    const std::string bad = folder.Path("bad.toml");
    WriteFile(bad, "[site]\nname = \"x y\"\n[[panel]]\nname = \"east\"\nport = \"ttyS0\"\nunit_id = 300\n");
    // A journal the start could not make: each file gives it on line 4, as SiteFile writes it.
    auto withJournal = [&](const char *name, const std::string &journal) {
        const std::string path = folder.Path(name);
        WriteFile(path, SiteFile(folder, {{"east", 1}}, journal));
        return path;
    };
    const std::string journaled = withJournal("journaled.toml", folder.Path("j.sqlite"));
    const std::string inProc = withJournal("proc.toml", "/proc/j.sqlite");
    const std::string inSys = withJournal("sys.toml", "/sys/j.sqlite");
    const std::string noFolder = withJournal("nofolder.toml", folder.Path("none/j.sqlite"));
    // A folder on a read-only file system, where the mount allows one.
    std::filesystem::create_directory(folder.Path("data"));
    ReadOnlyView readOnly(folder.Path("data"), folder.Path("view"));
    const std::string onReadOnly = withJournal("readonly.toml", folder.Path("view/j.sqlite"));
    struct Case {
        std::vector<std::string> arguments;
        int exit;
        std::string text; // on stdout or stderr
    };
    const std::vector<Case> cases = {
        {{"--config", good, "--check"}, 0, "good.toml: site test-site, 2 panels: east unit 1 (no commands); west unit 2 (reset, at most 5 a second)"},
        {{"--config", bad, "--check"}, 78, "bad.toml:6: panel \"east\": unit_id 300"},
        {{"--config", bad}, 78, "bad.toml:2: "},
        {{"--config", folder.Path("none.toml"), "--check"}, 78, "none.toml"},
        {{"--config", journaled, "--check"}, 0, "journaled.toml: site test-site, 1 panel"},
        {{"--config", inProc, "--check"}, 78,
         "proc.toml:4: site: journal \"/proc/j.sqlite\" cannot be made: its folder /proc is on the kernel's proc "
         "file system"},
        {{"--config", inSys, "--check"}, 78, "sys.toml:4: site: journal \"/sys/j.sqlite\" cannot be made: its folder /sys"},
        {{"--config", noFolder, "--check"}, 78, "nofolder.toml:4: site: journal \"" + folder.Path("none/j.sqlite") +
                                                     "\" cannot be made: its folder " + folder.Path("none") +
                                                     " does not exist"},
        {{"--config", onReadOnly, "--check"}, readOnly.ready() ? 78 : 0,
         readOnly.ready() ? "readonly.toml:4: site: journal \"" + folder.Path("view/j.sqlite") +
                                "\" cannot be made: its folder " + folder.Path("view") + " is on a read-only file system"
                          : "readonly.toml: site test-site"},
        {{"--config", good, "--port", "ttyS0"}, 64, "excludes"},
        {{"--config", good, "--baud", "19200"}, 64, "excludes"},
        {{"--check"}, 64, "requires"},
        {{}, 64, "needs --port PORT for one panel or --config FILE for a site"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> arguments = {KELHOST_PATH, "serve"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess kelhost(arguments);
        const int status = kelhost.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << kelhost.Transcript();
        EXPECT_EQ(WEXITSTATUS(status), c.exit) << kelhost.Transcript();
        EXPECT_NE(kelhost.Transcript().find(c.text), std::string::npos) << c.text << "\n" << kelhost.Transcript();
    }
    EXPECT_FALSE(std::filesystem::exists(folder.Path("j.sqlite"))) << "a check makes nothing";
}

// A noisy line: records cut on the line as fast as the read timeout allows. The journal and the
// printed lines hold a row and a line per second of them, not one per cut, and every number
// the feed gave is still named: the rows tile the numbers up to the record that follows.
TEST(KelhostSite, ANoisyLineMakesARowAndALinePerSecondOfCutRecordsThatNameEveryNumber) {
    TemporaryFolder folder;
    const std::string config = folder.Path("site.toml");
    const std::string journal = folder.Path("site.db");
    // A read timeout of 10 ms, and no polls: nothing but the noise comes between the records.
    WriteFile(config, "[site]\nname = \"noisy\"\nmodbus = \"127.0.0.1:0\"\njournal = \"" + journal +
                          "\"\n\n[[panel]]\nname = \"east\"\nport = \"" + folder.Path("east") +
                          "\"\nunit_id = 1\ntimeout = 1\nwatchdog = 0\n");
    ChildProcess panel({PANELSIM_PATH, "-", "--link", folder.Path("east")});
    ASSERT_GE(panel.WaitForOutput("/dev/pts/"), 0) << panel.Transcript();
    ChildProcess serve({KELHOST_PATH, "serve", "--config", config, "--poll-ms", "20"});
    ASSERT_GE(serve.WaitForOutput("modbus: serving site noisy"), 0) << serve.Transcript();
    constexpr int kNoise = 200;
    for (int i = 0; i < kNoise; ++i)
        panel.WriteLine("raw 1b 41 41\nwait 25");
    // The alarm must come after a quiet gap on the line. A driver thread held off the CPU past the
    // last noise reads noise and alarm as one run of bytes and cuts the alarm into a record of its
    // own; then the alarm is sent again, after a longer gap, until it stands alone.
    int alarmLine = -1;
    std::size_t sent = 0;
    for (int gap = 200; alarmLine < 0 && gap <= 3200; gap *= 2) {
        panel.WriteLine("wait " + std::to_string(gap) + "\nalarm 45");
        const int sentLine = panel.WaitForError("sent alarm", sent, std::chrono::seconds(120));
        ASSERT_GE(sentLine, 0) << panel.Transcript();
        sent = sentLine + 1;
        alarmLine = serve.WaitForOutput(" alarm 045", 0, std::chrono::seconds(30));
    }
    ASSERT_GE(alarmLine, 0) << serve.Transcript();
    serve.Signal(SIGTERM);
    ASSERT_EQ(serve.Wait(), 0) << serve.Transcript();

    const Rows rows = QueryJournal(journal, "SELECT kind, sequence, old_value, new_value FROM events "
                                            "WHERE sequence IS NOT NULL ORDER BY id");
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(rows.back()[0], "record");
    const long alarm = std::stol(rows.back()[1]);
    long next = 1, cutRows = 0, cuts = 0;
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const std::vector<std::string> &row = rows[i];
        const long first = std::stol(row[1]);
        // The noise buffered before the driver's first read makes whole records of its own.
        if (row[0] == "record" || row[0] == "variant") {
            EXPECT_EQ(first, next) << testing::PrintToString(rows);
            next = first + 1;
            continue;
        }
        ASSERT_TRUE(row[0] == "cut" || row[0] == "lost") << testing::PrintToString(rows);
        const long count = row[0] == "cut" ? (row[3] == "NULL" ? 1 : std::stol(row[3])) : std::stol(row[3]);
        const long last = row[2] != "NULL" ? std::stol(row[2]) : first + (row[0] == "lost" ? count - 1 : 0);
        EXPECT_EQ(first, next) << "a number no row names, before row " << testing::PrintToString(row);
        if (row[0] == "cut") {
            EXPECT_EQ(count, last - first + 1) << testing::PrintToString(row);
            cuts += count;
            ++cutRows;
        }
        next = last + 1;
    }
    EXPECT_EQ(next, alarm) << "the rows name every number before the alarm's";
    // A driver thread held off the CPU reads several fragments as one run of bytes, one cut: on
    // a loaded machine fewer than half of them stand alone, but never this few.
    EXPECT_GT(cuts, kNoise / 8) << "the noise made too few cuts to say anything";
    EXPECT_LT(cutRows, cuts / 4) << cuts << " cut records";
    // The printed lines are the rows': one per run, numbered as the rows are.
    const std::regex cutLine(R"( east: #\d+(-\d+)? (a record cut after|\d+ records cut on the line))");
    long cutLines = 0;
    for (const std::string &line : serve.OutputLines())
        cutLines += std::regex_search(line, cutLine);
    EXPECT_EQ(cutLines, cutRows) << serve.Transcript();
}

// A service manager's notification socket, as systemd gives NOTIFY_SOCKET: a datagram socket
// on a path, each message a datagram of "KEY=VALUE" lines.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        timeval wait{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifySocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }

    // The next message, or "" after 100 ms.
    std::string Next() {
        char message[4096];
        const ssize_t got = recv(fd_, message, sizeof message, 0);
        return got > 0 ? std::string(message, static_cast<std::size_t>(got)) : std::string();
    }
    // Waits for a message holding `text`, keeping what came before it in `seen`.
    bool WaitFor(const std::string &text, std::vector<std::string> &seen,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            std::string message = Next();
            if (message.empty())
                continue;
            seen.push_back(message);
            if (message.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    // Waits until `quiet` passes with no message holding `text`; false if that never happens
    // within `limit`.
    bool WaitForSilence(const std::string &text, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds limit = std::chrono::seconds(90)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        auto last = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < until) {
            if (Next().find(text) != std::string::npos)
                last = std::chrono::steady_clock::now();
            else if (std::chrono::steady_clock::now() - last >= quiet)
                return true;
        }
        return false;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// Every message a NotifySocket gets, read as it comes on a thread of its own, as a service
// manager reads them: a queue left full would hold serve's next message.
class NotifyListener {
  public:
    explicit NotifyListener(NotifySocket &socket)
        : thread_([this, &socket] {
              while (!stop_.load()) {
                  std::string message = socket.Next();
                  std::lock_guard<std::mutex> hold(lock_);
                  if (!message.empty())
                      messages_.push_back(message);
              }
          }) {}
    ~NotifyListener() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> hold(lock_);
        return messages_;
    }

  private:
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::string> messages_;
    std::thread thread_;
};

TEST(KelhostSite, TellsTheServiceManagerItIsReadyAndPingsOnlyWhileEveryOutputMoves) {
    SiteSetup setup = SiteOf({{"east", 1}, {"west", 2}}, {"east"});
    setup.journaled = false;
    setup.serveAtOnce = false; // the service manager starts it
    ServedSite site(setup);
    NotifySocket manager(site.Path("notify"));
    ASSERT_TRUE(manager.bound());
    // Run as a service manager runs it: NOTIFY_SOCKET and a watchdog of two seconds in its
    // environment, its standard output a pipe that the test reads only when it chooses.
    OutputPipe output;
    UnreadServe serve({KELHOST_PATH, "serve", "--config", site.config(), "--poll-ms", "20"}, output.ends[1],
                      "/dev/null", false, {"NOTIFY_SOCKET=" + site.Path("notify"), "WATCHDOG_USEC=2000000"});
    ASSERT_TRUE(serve.started());
    output.CloseWriteEnd();

    // READY once both panels are started or retrying (west has no line at all), then pings.
    std::vector<std::string> seen;
    ASSERT_TRUE(manager.WaitFor("READY=1", seen));
    EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", seen));
    EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", seen));

    // Standard output is a pipe nobody reads: once it is full the printer's write hangs, and the
    // pings stop, though the looks and the other outputs go on.
    for (int i = 0; i < 3000; ++i)
        site.panel("east").WriteLine((i % 2 == 0 ? "alarm " : "clear-alarm ") + std::to_string(i / 2 % 1000));
    EXPECT_TRUE(manager.WaitForSilence("WATCHDOG=1", std::chrono::seconds(4)));

    // Read again, the printer moves and the pings come back; a stop says so.
    std::thread reader([fd = output.ends[0]] {
        char buffer[65536];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", seen));
    serve.Signal(SIGTERM);
    const int status = serve.Wait();
    if (status == -1)
        serve.Signal(SIGKILL); // the reader's pipe ends only with serve
    reader.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(manager.WaitFor("STOPPING=1", seen, std::chrono::seconds(5)));
}

// A site of `changed` panels (p01.., units 2..) that a hang-up restarts and east (unit 1) that it
// leaves alone, every panel simulated.
std::vector<SitePanel> ReloadSite(int changed) {
    std::vector<SitePanel> panels = {{"east", 1}};
    for (int i = 1; i <= changed; ++i)
        panels.push_back({(i < 10 ? "p0" : "p") + std::to_string(i), 1 + i});
    return panels;
}

std::set<std::string> NamesOf(const std::vector<SitePanel> &panels) {
    std::set<std::string> names;
    for (const SitePanel &panel : panels)
        names.insert(panel.name);
    return names;
}

// The same site with a line setting of every panel but east changed.
std::vector<SitePanel> WithTimeout(std::vector<SitePanel> panels, int timeout) {
    for (SitePanel &panel : panels)
        if (panel.name != "east")
            panel.more = "timeout = " + std::to_string(timeout) + "\n";
    return panels;
}

// The lines of `output` that contain `text`, by their numbers.
std::vector<std::size_t> LinesWith(const std::vector<std::string> &output, const std::string &text) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < output.size(); ++i)
        if (output[i].find(text) != std::string::npos)
            found.push_back(i);
    return found;
}

TEST(KelhostSite, AHangUpRestartsChangedPanelsBesideTheOthersWhoseRecordsKeepReachingEveryOutput) {
    constexpr int kChanged = 10;
    const std::vector<SitePanel> panels = ReloadSite(kChanged);
    TemporaryFolder managerFolder;
    NotifySocket manager(managerFolder.Path("notify"));
    ASSERT_TRUE(manager.bound());
    // A watchdog of 0.4 s: serve pings every 0.2 s while its loop turns.
    ServedSite site(SiteOf(panels, NamesOf(panels),
                    {"NOTIFY_SOCKET=" + managerFolder.Path("notify"), "WATCHDOG_USEC=400000"}));
    ASSERT_GT(site.port(), 0) << site.Transcripts();
    ModbusClient client(site.port());
    NotifyListener heard(manager);
    ASSERT_TRUE(client.connected());
    for (int unit = 1; unit <= kChanged + 1; ++unit)
        ASSERT_TRUE(client.InputBecomes(unit, kLinkRegister, 1)) << unit << "\n" << site.Transcripts();
    for (int i = 1; i <= kChanged; ++i)
        site.panel(panels[static_cast<std::size_t>(i)].name).WriteLine("alarm 5");
    for (int unit = 2; unit <= kChanged + 1; ++unit)
        ASSERT_TRUE(client.InputBecomes(unit, 5, 0x0001)) << unit << "\n" << site.Transcripts();

    // What a SCADA sees through the reload: unit 2's link register (or its error), then east's
    // word 100, then unit 2's again, and so on, so each reading of east stands between two of
    // unit 2's.
    std::atomic<bool> stopReading{false};
    std::vector<int> readings;
    std::thread reader([&] {
        ModbusClient scada(site.port());
        while (!stopReading.load()) {
            readings.push_back(scada.Input(2, kLinkRegister));
            readings.push_back(scada.Input(1, 100));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        readings.push_back(scada.Input(2, kLinkRegister));
    });
    // east streams all along: point 100 set and cleared in turn, a record every 20 ms or so.
    constexpr int kEastRecords = 300;
    for (int i = 0; i < kEastRecords; ++i) {
        site.panel("east").WriteLine(i % 2 == 0 ? "alarm 100" : "clear-alarm 100");
        site.panel("east").WriteLine("wait 20");
    }
    site.Rewrite(WithTimeout(panels, 5));
    site.serve().Signal(SIGHUP);
    for (int i = 1; i <= kChanged; ++i)
        EXPECT_GE(site.serve().WaitForOutput("site: panel " + panels[static_cast<std::size_t>(i)].name +
                                             " changed: started again as unit " + std::to_string(i + 1)),
                  0)
            << site.Transcripts();
    EXPECT_TRUE(client.InputBecomes(2, kLinkRegister, 1)) << site.Transcripts();
    stopReading = true;
    reader.join();

    // east's word changed on Modbus while unit 2 was away, restarting: served still, its last image
    // with the link down.
    std::set<int> eastWhileAway;
    bool away = false;
    for (std::size_t i = 1; i + 1 < readings.size(); i += 2) {
        const bool gone = readings[i - 1] == 0 && readings[i + 1] == 0;
        away = away || gone;
        if (gone)
            eastWhileAway.insert(readings[i]);
    }
    EXPECT_TRUE(away) << "unit 2 was never seen away";
    EXPECT_GE(eastWhileAway.size(), 2u) << "east's word stood still on Modbus while the others restarted";
    // The service manager kept hearing from the loop while the reload ran: pings between
    // RELOADING and the READY that ends it.
    std::vector<std::string> messages;
    auto reloadHeard = [&] {
        messages = heard.messages();
        const auto reloading = std::find(messages.begin(), messages.end(), "RELOADING=1");
        return std::find_if(reloading, messages.end(), [](const std::string &m) {
                   return m.rfind("READY=1", 0) == 0;
               }) != messages.end();
    };
    ASSERT_TRUE(Eventually(reloadHeard)) << messages.size() << " messages";
    {
        const auto reloading = std::find(messages.begin(), messages.end(), "RELOADING=1");
        const auto ready = std::find_if(reloading, messages.end(),
                                        [](const std::string &m) { return m.rfind("READY=1", 0) == 0; });
        EXPECT_GE(std::count(reloading, ready, "WATCHDOG=1"), 1)
            << "no watchdog ping between RELOADING and READY";
    }
    // Printed in the order the loop saw it: east's records between the first restart and the
    // last start again.
    EXPECT_TRUE(Eventually([&] {
        return static_cast<int>(LinesWith(site.serve().OutputLines(), ": started again on ").size()) ==
               kChanged;
    })) << site.Transcripts();
    {
        const std::vector<std::string> output = site.serve().OutputLines();
        const std::regex restarting("^.* p[0-9]+: restarting: "),
            startedAgain("^.* p[0-9]+: started again on ");
        std::size_t first = output.size(), last = 0;
        for (std::size_t i = 0; i < output.size(); ++i) {
            if (std::regex_search(output[i], restarting))
                first = std::min(first, i);
            if (std::regex_search(output[i], startedAgain))
                last = i;
        }
        int eastBetween = 0;
        for (std::size_t i = first + 1; i < last && i < output.size(); ++i)
            eastBetween += output[i].find(" east: #") != std::string::npos;
        EXPECT_GT(eastBetween, 0) << site.Transcripts();
    }

    // A hang-up during a reload is applied once it has ended, never beside it.
    site.Rewrite(WithTimeout(panels, 6));
    site.serve().Signal(SIGHUP);
    EXPECT_TRUE(Eventually([&] { return client.Input(2, kLinkRegister) == 0; }))
        << site.Transcripts();
    site.Rewrite(WithTimeout(panels, 7));
    site.serve().Signal(SIGHUP);
    EXPECT_TRUE(Eventually([&] {
        return LinesWith(site.serve().OutputLines(), "site: reloading: ").size() == 3 &&
               LinesWith(site.serve().OutputLines(), " changed: started again as unit ").size() ==
                   3 * kChanged;
    })) << site.Transcripts();
    {
        const std::vector<std::string> output = site.serve().OutputLines();
        const std::vector<std::size_t> reloads = LinesWith(output, "site: reloading: ");
        const std::vector<std::size_t> starts = LinesWith(output, " changed: started again as unit ");
        ASSERT_EQ(reloads.size(), 3u);
        for (std::size_t start = 0; start < starts.size(); ++start) {
            const std::size_t reload = start / kChanged;
            EXPECT_GT(starts[start], reloads[reload]) << site.Transcripts();
            if (reload + 1 < reloads.size()) {
                EXPECT_LT(starts[start], reloads[reload + 1]) << "two reloads at once\n"
                                                              << site.Transcripts();
            }
        }
    }

    // Every restarted panel is served again and its new channel reads its line.
    for (int unit = 2; unit <= kChanged + 1; ++unit)
        EXPECT_TRUE(client.InputBecomes(unit, kLinkRegister, 1)) << unit << "\n" << site.Transcripts();
    for (int i = 1; i <= kChanged; ++i)
        site.panel(panels[static_cast<std::size_t>(i)].name).WriteLine("alarm 7");
    for (int unit = 2; unit <= kChanged + 1; ++unit)
        EXPECT_TRUE(client.InputBecomes(unit, 7, 0x0001)) << unit << "\n" << site.Transcripts();
    EXPECT_TRUE(Eventually([&] {
        return static_cast<int>(site.RecordNumbers("east").size()) >= kEastRecords;
    })) << site.Transcripts();
    site.serve().Signal(SIGTERM);
    EXPECT_EQ(site.serve().Wait(), 0) << site.Transcripts();
    EXPECT_TRUE(Consecutive(site.RecordNumbers("east"), kEastRecords)) << site.Transcripts();
    // Nothing lost, nothing twice: every record of every panel journaled once.
    Rows expected = {{"east", std::to_string(kEastRecords)}};
    for (int i = 1; i <= kChanged; ++i)
        expected.push_back({panels[static_cast<std::size_t>(i)].name, "2"});
    EXPECT_EQ(QueryJournal(site.journal(),
                           "SELECT panel, count(*) FROM events WHERE kind = 'record' GROUP BY panel "
                           "ORDER BY panel"),
              expected);
}

TEST(KelhostSite, AStopDuringAReloadStopsEveryChannelCleanlyAndStartsNoneAgain) {
    constexpr int kChanged = 6;
    const std::vector<SitePanel> panels = ReloadSite(kChanged);
    ServedSite site(SiteOf(panels, NamesOf(panels)));
    ASSERT_GT(site.port(), 0) << site.Transcripts();
    ModbusClient client(site.port());
    ASSERT_TRUE(client.connected());
    for (int unit = 1; unit <= kChanged + 1; ++unit)
        ASSERT_TRUE(client.InputBecomes(unit, kLinkRegister, 1)) << unit << "\n" << site.Transcripts();
    for (int i = 0; i < 20; ++i)
        site.panel("east").WriteLine((i % 2 == 0 ? "alarm " : "clear-alarm ") + std::to_string(100 + i / 2));
    ASSERT_TRUE(Eventually([&] { return site.RecordNumbers("east").size() == 20; })) << site.Transcripts();

    site.Rewrite(WithTimeout(panels, 5));
    site.serve().Signal(SIGHUP);
    // The reload has begun: the changed panels' units show their links down while they stop.
    ASSERT_TRUE(Eventually([&] { return client.Input(2, kLinkRegister) == 0; }))
        << site.Transcripts();
    site.serve().Signal(SIGTERM);
    EXPECT_EQ(site.serve().Wait(), 0) << site.Transcripts();

    const std::vector<std::string> output = site.serve().OutputLines();
    EXPECT_EQ(LinesWith(output, "kelhost: stopped").size(), 1u) << "every receive thread ended\n"
                                                                << site.Transcripts();
    EXPECT_TRUE(LinesWith(output, "did not end in time").empty()) << site.Transcripts();
    EXPECT_TRUE(LinesWith(output, "started again").empty()) << "a panel started only to be stopped\n"
                                                            << site.Transcripts();
    for (int i = 1; i <= kChanged; ++i)
        EXPECT_EQ(LinesWith(output, panels[static_cast<std::size_t>(i)].name + ": started client").size(), 1u)
            << site.Transcripts();
    EXPECT_TRUE(Consecutive(site.RecordNumbers("east"), 20)) << site.Transcripts();
    EXPECT_EQ(QueryJournalValue(site.journal(),
                                "SELECT count(*) FROM events WHERE kind = 'record' AND panel = 'east'"),
              "20");
}

TEST(KelhostSite, AHangUpKeepsTheRunningNameModbusAddressAndJournalOfAChangedSiteTableAndSaysSo) {
    TemporaryFolder manager;
    NotifySocket notifications(manager.Path("notify"));
    ASSERT_TRUE(notifications.bound());
    ServedSite site(SiteOf({{"east", 1}}, {"east"}, {"NOTIFY_SOCKET=" + manager.Path("notify")}));
    ASSERT_GT(site.port(), 0) << site.Transcripts();
    std::vector<std::string> seen;
    ASSERT_TRUE(notifications.WaitFor("READY=1", seen));
    ModbusClient client(site.port());
    ASSERT_TRUE(client.connected());

    // Every key of [site] changed, with east's read timeout: the panel restarts, the rest waits.
    const std::string otherJournal = site.journal() + "-other.db";
    const int otherPort = FreeLoopbackPort();
    std::string text = FileBytes(site.config());
    for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
             {"name = \"test-site\"", "name = \"renamed\"\nkeep_days = 5"},
             {"modbus = \"127.0.0.1:0\"", "modbus = \"127.0.0.1:" + std::to_string(otherPort) + "\""},
             {"journal = \"" + site.journal() + "\"", "journal = \"" + otherJournal + "\""},
             {"watchdog = 1\n", "watchdog = 1\ntimeout = 5\n"}}) {
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from << "\n" << text;
        text.replace(at, from.size(), to);
    }
    site.RewriteText(text);
    site.serve().Signal(SIGHUP);
    EXPECT_GE(site.serve().WaitForOutput("site: the [site] table changed; its name, Modbus address, journal and "
                                         "keep_days take effect at the next start"),
              0)
        << site.Transcripts();
    ASSERT_GE(site.serve().WaitForOutput("east: started again"), 0) << site.Transcripts();
    // Ready again under its running name and address.
    EXPECT_TRUE(notifications.WaitFor("RELOADING=1", seen));
    EXPECT_TRUE(notifications.WaitFor("STATUS=site test-site: 1 panel served on 127.0.0.1:" +
                                          std::to_string(site.port()),
                                      seen))
        << testing::PrintToString(seen);

    // The restarted panel is served on the old address and journaled in the old journal.
    site.panel("east").WriteLine("alarm 45");
    EXPECT_TRUE(client.InputBecomes(1, 45, 1)) << site.Transcripts();
    EXPECT_GE(site.serve().WaitForOutput("east: #1 "), 0) << site.Transcripts();
    EXPECT_EQ(QueryJournalValue(site.journal(), "SELECT COUNT(*) FROM events WHERE kind = 'record' AND address = '045'"),
              "1");
    EXPECT_EQ(ListeningPorts(site.serve().pid()), std::vector<int>{site.port()}) << "nothing serves the new address";
    site.serve().Signal(SIGTERM);
    EXPECT_EQ(site.serve().Wait(), 0) << site.Transcripts();
    EXPECT_FALSE(std::filesystem::exists(otherJournal)) << "the new journal is not made before the next start";
}

TEST(KelhostSite, TheWatchdogsOwnClearsOfCAreNotJournaledButItsNoticesAre) {
    ServedSite site(SiteOf({{"east", 1}}, {"east"}));
    ASSERT_GT(site.port(), 0) << site.Transcripts();
    ModbusClient client(site.port());
    ASSERT_TRUE(client.connected());
    constexpr int kActivityRegister = 1102;
    site.panel("east").WriteLine("alarm 45");
    ASSERT_GE(site.serve().WaitForOutput(" east: #1 "), 0) << site.Transcripts();
    EXPECT_TRUE(Eventually([&] { return client.Holding(1, kActivityRegister) == 1; })) << site.Transcripts();
    // The panel goes quiet: the watchdog clears C, then calls the link silent.
    site.StopPanel("east");
    EXPECT_TRUE(Eventually([&] { return client.Holding(1, kActivityRegister) == 0; })) << site.Transcripts();
    EXPECT_GE(site.serve().WaitForOutput("east: link silent"), 0) << site.Transcripts();
    EXPECT_TRUE(Eventually([&] {
        return QueryJournalValue(site.journal(), "SELECT COUNT(*) FROM events WHERE kind = 'link'") != "0";
    })) << site.Transcripts();
    site.serve().Signal(SIGTERM);
    EXPECT_EQ(site.serve().Wait(), 0) << site.Transcripts();
    EXPECT_EQ(QueryJournal(site.journal(), "SELECT kind, address FROM events WHERE address LIKE '%C%' OR "
                                           "(kind = 'change' AND address NOT IN ('045', '!G', 'G'))"),
              Rows{})
        << site.Transcripts();
    EXPECT_EQ(QueryJournalValue(site.journal(), "SELECT COUNT(*) FROM events WHERE kind = 'record'"), "1");
}

TEST(KelhostSite, AModbusReadAfterServePrintedAChangeShowsIt) {
    // The line is printed once the journal has the row; a read that comes after either answers
    // from that look or a later one, never an older one.
    ServedSite site(SiteOf({{"east", 1}}, {"east"}));
    ASSERT_GT(site.port(), 0) << site.Transcripts();
    ModbusClient client(site.port());
    ASSERT_TRUE(client.connected());
    constexpr int kChanges = 60;
    for (int i = 0; i < kChanges; ++i) {
        const bool alarm = i % 2 == 0;
        site.panel("east").WriteLine(alarm ? "alarm 45" : "clear-alarm 45");
        ASSERT_GE(site.serve().WaitForOutput(" east: #" + std::to_string(i + 1) + " "), 0) << site.Transcripts();
        ASSERT_EQ(client.Input(1, 45), alarm ? 1 : 0) << "change " << i + 1 << "\n" << site.Transcripts();
    }
    site.serve().Signal(SIGTERM);
    EXPECT_EQ(site.serve().Wait(), 0) << site.Transcripts();
}

} // namespace
} // namespace kelnf::test
