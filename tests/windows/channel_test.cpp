// Channels on COM ports through the loaded kelnf.dll: the start's failure line, moving a running
// channel between lines, close and reopen (also under a read in progress), a second open
// that Windows refuses, and the event feed a host attaches to a running channel.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/panel_frames.h"
#include "support/panel_link.h"
#include "windows/wine.h"

namespace kelnf::test {
namespace {

int32_t Reconfigure(HostInstance &instance, const std::string &portName, LineSettings line = {0, 0, 0, 0}) {
    ReconfigureArgs args{};
    portName.copy(args.portName, sizeof args.portName - 1);
    args.line = line;
    return Call(KEL_OP_RECONFIGURE, instance.get(), &args);
}

TEST(WindowsChannel, PortThatCannotBeOpenedFailsWithItsLogLine) {
    for (const char *port : {"COM99", "COM7", "nosuchport"}) {
        SCOPED_TRACE(port);
        LogCapture log;
        HostInstance instance;
        StartArgs args = StartRecord(port, 1);
        EXPECT_EQ(Call(KEL_OP_START, instance.get(), &args, 3), KEL_RESULT_FAILED);
        EXPECT_EQ(log.Lines(),
                  std::vector<std::string>{"32 KELNF Fire Alarm System : Fail to open " + std::string(port)});
    }
}

TEST(WindowsChannel, LineSettingsTheSystemRefusesFailTheStart) {
    test::PseudoTerminal line;
    LogCapture log;
    HostInstance instance;
    StartArgs args = StartRecord(line.portName().c_str(), 1);
    args.line = {9600, 9, 0, 0}; // no 9-bit characters on a serial line
    EXPECT_EQ(Call(KEL_OP_START, instance.get(), &args, 3), KEL_RESULT_FAILED);
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"32 KELNF Fire Alarm System : Fail to open " + line.portName()});
    args.line = {9600, 8, 0, 0};
    ASSERT_EQ(Reconfigure(instance, line.portName(), args.line), KEL_RESULT_DONE) << "settings it takes";
    EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr), KEL_RESULT_DONE);
}

TEST(WindowsChannel, ReconfigureMovesTheListenerToAnotherLineAndBack) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    ASSERT_TRUE(link.SendAlarmAndSeeIt("100"));
    test::PseudoTerminal other;
    ASSERT_EQ(Reconfigure(link.instance, other.portName()), KEL_RESULT_DONE);
    link.panel.Send(std::string(1, kPoll));
    other.Send(AlarmOn("200"));
    EXPECT_TRUE(link.WaitUntil("200", 0x0001));
    other.Send(std::string(1, kPoll));
    EXPECT_EQ(other.Receive(2), "~~") << "the poll is answered on the line it came on";
    EXPECT_EQ(link.panel.PendingTowardsDriver(), 1) << "the old line is no longer read";

    ASSERT_EQ(Reconfigure(link.instance, link.panel.portName(), {19200, 8, 0, 0}), KEL_RESULT_DONE);
    EXPECT_EQ(link.panel.Receive(2), "~~") << "the poll that waited is read once the line is back";
    EXPECT_TRUE(link.SendAlarmAndSeeIt("201"));
    EXPECT_EQ(other.Drain(), "");
}

TEST(WindowsChannel, CloseUnderARunningListenerThenReopenResumesReading) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, link.instance.get(), nullptr), KEL_RESULT_DONE);
    EXPECT_EQ(Call(KEL_OP_CLOSE, link.instance.get(), nullptr), KEL_RESULT_DONE) << "closing a closed port";
    EXPECT_EQ(Call(KEL_OP_DISCARD_INPUT, link.instance.get(), nullptr), KEL_RESULT_DONE);
    EXPECT_EQ(Call(KEL_OP_REOPEN, link.instance.get(), nullptr), KEL_RESULT_DONE);
    EXPECT_TRUE(link.SendAlarmAndSeeIt("200"));
}

// The receive thread waits in a record's read when the host closes the port and opens it
// again at once. Windows cancels the read; wine does not, and the close waits until the read's
// timeout (300 ms here) has ended it. Either way the reopen succeeds and the next record is
// read whole: no read on the closed handle takes part of it.
TEST(WindowsChannel, ReopenRightAfterACloseUnderABlockedReadSucceedsAndReadsTheNextRecord) {
    PanelLink link(3, 30);
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    const char *points[] = {"200", "201", "202", "203", "204", "205", "206", "207", "208", "209"};
    for (const char *point : points) {
        SCOPED_TRACE(point);
        ASSERT_TRUE(link.StrandInARecord());
        ASSERT_EQ(Call(KEL_OP_CLOSE_PORT, link.instance.get(), nullptr), KEL_RESULT_DONE);
        ASSERT_EQ(Call(KEL_OP_REOPEN, link.instance.get(), nullptr), KEL_RESULT_DONE);
        ASSERT_TRUE(link.SendAlarmAndSeeIt(point));
    }
}

TEST(WindowsChannel, DiscardDropsWhatWaitsOnTheLine) {
    test::PseudoTerminal line;
    HostInstance instance;
    ASSERT_EQ(Reconfigure(instance, line.portName(), {9600, 8, 0, 0}), KEL_RESULT_DONE);
    line.Send("stale bytes");
    ASSERT_TRUE(Eventually([&] { return line.PendingTowardsDriver() == 11; }));
    EXPECT_EQ(Call(KEL_OP_DISCARD_INPUT, instance.get(), nullptr), KEL_RESULT_DONE);
    EXPECT_EQ(line.PendingTowardsDriver(), 0);
    EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr), KEL_RESULT_DONE);
}

TEST(WindowsChannel, SecondOpenOfTheChannelsPortIsRefused) {
    if (UnderWine())
        GTEST_SKIP() << "wine lets a serial device be opened twice; Windows refuses the second open";
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    EXPECT_EQ(Call(KEL_OP_REOPEN, link.instance.get(), nullptr), KEL_RESULT_FAILED);
    EXPECT_TRUE(link.SendAlarmAndSeeIt("201")) << "the open port is kept";
}

TEST(WindowsChannel, DriverStaysLoadedOnceAReceiveThreadHasRun) {
    // The receive thread's start pins kelnf.dll: a host's FreeLibrary cannot unload it.
    HMODULE loaded = GetModuleHandleA("kelnf.dll");
    ASSERT_NE(loaded, nullptr);
    {
        LogCapture log;
        HostInstance instance;
        StartArgs args = StartRecord("NUL");
        ASSERT_EQ(Call(KEL_OP_START, instance.get(), &args, 8), KEL_RESULT_DONE);
        ASSERT_EQ(Driver().stopClient("KelNF No_08"), 0);
        ASSERT_EQ(Driver().waitRemoved("KelNF No_08", static_cast<unsigned>(kPatience.count())), 0);
        EXPECT_TRUE(log.WaitFor("32 KelNF : ShutDown !"));
        EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr), KEL_RESULT_DONE);
    }
    for (int i = 0; i < 4; ++i)
        FreeLibrary(loaded);
    EXPECT_EQ(GetModuleHandleA("kelnf.dll"), loaded);
}

// A host's event ring, zeroed and sized as the host interface asks: header and entries in one
// 8-byte aligned block.
class HostRing {
  public:
    explicit HostRing(uint32_t entries) : words_(KEL_EVENT_RING_BYTES(entries) / sizeof(uint64_t), 0) {
        get()->entryCount = entries;
        get()->entryBytes = sizeof(KelEvent);
    }
    KelEventRing *get() { return reinterpret_cast<KelEventRing *>(words_.data()); }
    uint32_t Written() { return std::atomic_ref<uint32_t>(get()->written).load(std::memory_order_acquire); }
    const KelEvent &Entry(uint32_t number) {
        return KEL_EVENT_RING_ENTRIES(get())[number & (get()->entryCount - 1)];
    }

  private:
    std::vector<uint64_t> words_;
};

// The panel's records through the COM port reach the host's ring in order, each once, numbered
// from 1: an alarm with its label and its clear, each with the point word before and after;
// the variant with its trailer; a record whose bytes stop for longer than the read timeout,
// with the bytes that came; and the record after it, read whole.
TEST(WindowsChannel, AttachedRingReceivesEveryRecordInOrder) {
    PanelLink link(3, 30); // a record is given up after 300 ms without its bytes
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    HostRing ring(8);
    ASSERT_EQ(Call(KEL_OP_ATTACH_EVENTS, link.instance.get(), ring.get()), KEL_RESULT_DONE);

    const std::string alarm = PanelRecord().Keyword("ALARM:").Kind("SMOKE").At(KEL_RECORD_LABEL_AT, "Lobby north")
                                  .Number("123").bytes();
    const std::string clear = PanelRecord().Keyword("CLR AL").Kind("SMOKE").At(KEL_RECORD_LABEL_AT, "Lobby north")
                                  .Number("123").bytes();
    const std::string variant = PanelRecord().Keyword("\x07").At(KEL_RECORD_LABEL_AT, "variant").bytes();
    const std::string trailer = Bytes({0x01, 0x02, 0xFE, 0x1B});
    const std::string cut = PanelRecord().Keyword("TROUBL").At(KEL_RECORD_LABEL_AT, "Stair 2").Number("T07").Cut(41);
    const std::string after = AlarmOn("124");

    link.panel.Send(alarm + clear + variant + trailer);
    ASSERT_TRUE(Eventually([&] { return ring.Written() == 3; }));
    link.panel.Send(cut); // and then nothing: the read timeout passes
    ASSERT_TRUE(Eventually([&] { return ring.Written() == 4; }));
    link.panel.Send(after);
    ASSERT_TRUE(Eventually([&] { return ring.Written() == 5; }));
    EXPECT_EQ(link.Read("123"), 0);
    EXPECT_EQ(link.Read("124"), KEL_POINT_ALARM);
    EXPECT_EQ(link.Read("T07"), 0) << "the cut record changes nothing";

    const struct {
        uint8_t kind;
        const std::string &sent;
        uint8_t effect;
        uint16_t index, before, after;
    } expected[] = {
        {KEL_EVENT_RECORD, alarm, KEL_EFFECT_WORD, 123, 0, KEL_POINT_ALARM},
        {KEL_EVENT_RECORD, clear, KEL_EFFECT_WORD, 123, KEL_POINT_ALARM, 0},
        {KEL_EVENT_VARIANT, variant, 0, 0, 0, 0},
        {KEL_EVENT_CUT, cut, 0, 0, 0, 0},
        {KEL_EVENT_RECORD, after, KEL_EFFECT_WORD, 124, 0, KEL_POINT_ALARM},
    };
    uint64_t lastTime = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const KelEvent &entry = ring.Entry(i);
        const std::size_t recordBytes = expected[i].sent.size() - 1;
        EXPECT_EQ(entry.sequence, i + 1);
        EXPECT_EQ(entry.kind, expected[i].kind);
        EXPECT_EQ(static_cast<std::size_t>(entry.recordBytes), recordBytes);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.record), recordBytes), expected[i].sent.substr(1));
        for (std::size_t at = recordBytes; at < sizeof entry.record; ++at)
            EXPECT_EQ(entry.record[at], 0) << "past the bytes that came, at " << at;
        EXPECT_EQ(entry.effect, expected[i].effect);
        EXPECT_EQ(entry.wordType, expected[i].effect != 0 ? KEL_TAG_POINT : 0);
        EXPECT_EQ(entry.index, expected[i].index);
        EXPECT_EQ(entry.before, expected[i].before);
        EXPECT_EQ(entry.after, expected[i].after);
        const bool isVariant = expected[i].kind == KEL_EVENT_VARIANT;
        EXPECT_EQ(static_cast<std::size_t>(entry.trailerBytes), isVariant ? trailer.size() : 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.trailer), entry.trailerBytes),
                  isVariant ? trailer : std::string());
        EXPECT_GE(entry.time, lastTime) << "times in the order of the records";
        lastTime = entry.time;
    }
    EXPECT_GT(lastTime, 0u);
    EXPECT_EQ(ring.get()->lost, 0u);
    EXPECT_EQ(ring.get()->sequence, 5u);

    std::atomic_ref<uint32_t>(ring.get()->taken).store(5, std::memory_order_release);
    EXPECT_EQ(Call(KEL_OP_ATTACH_EVENTS, link.instance.get(), nullptr), KEL_RESULT_DONE);
    EXPECT_TRUE(link.SendAlarmAndSeeIt("125"));
    EXPECT_EQ(ring.Written(), 5u) << "a detached ring is not written";
}

} // namespace
} // namespace kelnf::test
