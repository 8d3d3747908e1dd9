// The running receive thread as the panel sees it, on a pseudo-terminal: from a poll byte
// written to the answer read back, and from an event record written to its change seen in the
// image. The host library's wait tick sets the pace of the thread's passes, so each figure is
// given for the default tick (5 ms) and for a 1 ms tick. And what the event feed costs the
// thread: its own CPU per record with a host's ring attached, beside a channel with none.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instance/driver_instance.h"
#include "line/thread_cpu.h"
#include "orbkit.h"
#include "support/panel_frames.h"
#include "support/pseudo_terminal.h"

namespace {

using namespace kelnf;
using kelnf::test::PseudoTerminal;
using kelnf::test::PanelRecord;

// A channel started on a pseudo-terminal, its receive thread past its first pause.
struct RunningChannel {
    PseudoTerminal line;
    std::unique_ptr<DriverInstance> instance = std::make_unique<DriverInstance>();
    bool started = false;

    explicit RunningChannel(unsigned tickMs) {
        OrbKitSetTick(tickMs);
        StartArgs args{};
        std::memcpy(args.portName, line.portName().c_str(), line.portName().size() + 1);
        args.enable = 1;
        args.readTimeout = 10;
        args.line = {9600, 8, 0, 0};
        DriverRequest request{instance.get(), KEL_OP_START, 1, 0, &args};
        started = KelMain(&request) == KEL_RESULT_DONE;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    ~RunningChannel() {
        if (started) {
            OrbKitStopClient("KelNF No_01");
            OrbKitWaitRemoved("KelNF No_01", 20000);
            DriverRequest request{instance.get(), KEL_OP_CLOSE_PORT, 1, 0, nullptr};
            KelMain(&request);
        }
        OrbKitSetTick(5);
    }
};

void BM_PollAnswered(benchmark::State &state) {
    RunningChannel channel(static_cast<unsigned>(state.range(0)));
    if (!channel.started) {
        state.SkipWithError("start failed");
        return;
    }
    const std::string poll(1, kelnf::test::kPoll);
    for (auto _ : state) {
        channel.line.Send(poll);
        if (channel.line.Receive(2).size() != 2) {
            state.SkipWithError("no answer");
            break;
        }
    }
}
BENCHMARK(BM_PollAnswered)->Arg(5)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordReachesImage(benchmark::State &state) {
    RunningChannel channel(static_cast<unsigned>(state.range(0)));
    if (!channel.started) {
        state.SkipWithError("start failed");
        return;
    }
    const std::string alarm = PanelRecord().Keyword("ALARM:").Number("123").bytes();
    const std::string clear = PanelRecord().Keyword("CLR AL").Number("123").bytes();
    bool set = false;
    for (auto _ : state) {
        set = !set;
        const std::string &record = set ? alarm : clear;
        channel.line.Send(record);
        const uint16_t wanted = set ? KEL_POINT_ALARM : 0;
        while (PointRead(channel.instance->image, 123) != wanted)
            std::this_thread::yield();
    }
}
BENCHMARK(BM_RecordReachesImage)->Arg(5)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The event feed's cost to the receive thread. Two channels in one process, each on a
// pseudo-terminal of its own, one with a host's ring attached and one with none, are given the
// same bursts of records in turn, the order swapped every round (none, ring; ring, none; ...),
// so drifts in the machine's other load fall on both alike. Each burst is timed on its receive
// thread's own CPU clock from before its first byte is written until its last record shows in
// the image; the ring is large enough for a burst and is emptied between bursts, as a host
// keeping up empties it, so every record is written to it.
constexpr int kFeedRounds = 16;
constexpr int kFeedBurst = 1000; // records; the last one marks the burst's end
constexpr uint32_t kFeedRingEntries = 2048;
constexpr int32_t kEndMarkPoint = 999;

std::string FeedClientName(int number) {
    char name[KEL_CLIENT_NAME_BYTES];
    std::snprintf(name, sizeof name, KEL_CLIENT_NAME_FORMAT, number);
    return name;
}

// A channel started on a pseudo-terminal, with its receive thread's kernel id.
struct MeasuredChannel {
    int number;
    PseudoTerminal line;
    std::unique_ptr<DriverInstance> instance = std::make_unique<DriverInstance>();
    pid_t thread = 0;
    bool started = false;
    double cpuSeconds = 0;
    std::vector<double> burstCpuSeconds;

    explicit MeasuredChannel(int channelNumber) : number(channelNumber) {
        StartArgs args{};
        std::memcpy(args.portName, line.portName().c_str(), line.portName().size() + 1);
        args.enable = 1;
        args.readTimeout = 10;
        args.line = {57600, 8, 0, 0};
        const std::vector<pid_t> before = linebench::ThreadIds();
        DriverRequest request{instance.get(), KEL_OP_START, number, 0, &args};
        started = KelMain(&request) == KEL_RESULT_DONE;
        const std::vector<pid_t> fresh = linebench::NewThreadIds(before, linebench::ThreadIds());
        if (started && fresh.size() == 1)
            thread = fresh[0];
    }
    ~MeasuredChannel() {
        if (started) {
            OrbKitStopClient(FeedClientName(number).c_str());
            OrbKitWaitRemoved(FeedClientName(number).c_str(), 20000);
            DriverRequest request{instance.get(), KEL_OP_CLOSE_PORT, number, 0, nullptr};
            KelMain(&request);
        }
    }
};

int32_t AttachRing(DriverInstance &instance, KelEventRing *ring) {
    DriverRequest request{&instance, KEL_OP_ATTACH_EVENTS, 0, 0, ring};
    return KelMain(&request);
}

// A burst: alarms, acknowledgements and clears on points 000-899 with labels, as a busy panel
// sends them, ending with the alarm on point 999 set or cleared, in turn, as its mark.
std::string FeedBurst(bool markSet) {
    static const char *const kKeywords[] = {"ALARM:", "ACK AL", "CLR AL", "ACL AL", "TROUBL", "CLR TB"};
    std::string burst;
    for (int i = 0; i < kFeedBurst - 1; ++i) {
        char number[4];
        std::snprintf(number, sizeof number, "%03d", i % 900);
        const std::string label = "Zone " + std::to_string(i % 37) + " detector " + std::to_string(i % 11);
        burst += PanelRecord()
                     .Keyword(kKeywords[i % 6])
                     .Kind(i % 3 == 0 ? "MONITOR" : "SMOKE")
                     .At(KEL_RECORD_LABEL_AT, label)
                     .Number(number)
                     .bytes();
    }
    burst += PanelRecord().Keyword(markSet ? "ALARM:" : "CLR AL").Number("999").bytes();
    return burst;
}

// One burst on one channel: the receive thread's CPU from before the first byte until the mark
// shows. False if the mark never shows.
bool TimeBurst(MeasuredChannel &channel, const std::string &burst, bool markSet) {
    const double before = linebench::ThreadCpuSeconds(channel.thread);
    channel.line.Send(burst);
    const uint16_t wanted = markSet ? KEL_POINT_ALARM : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (PointRead(channel.instance->image, kEndMarkPoint) != wanted) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double spent = linebench::ThreadCpuSeconds(channel.thread) - before;
    channel.cpuSeconds += spent;
    channel.burstCpuSeconds.push_back(spent);
    return true;
}

// Takes every entry written, as a host does; the count of them, or -1 if any was lost.
int64_t EmptyRing(KelEventRing &ring) {
    const uint32_t written = std::atomic_ref<uint32_t>(ring.written).load(std::memory_order_acquire);
    const uint32_t taken = std::atomic_ref<uint32_t>(ring.taken).load(std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(ring.taken).store(written, std::memory_order_release);
    return std::atomic_ref<uint32_t>(ring.lost).load(std::memory_order_relaxed) != 0 ? -1 : written - taken;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_RecordCpu_RingBesideNone(benchmark::State &state) {
    OrbKitSetLogSink([](int, const char *, void *) {}, nullptr);
    OrbKitSetTick(5);
    MeasuredChannel none(1);
    MeasuredChannel fed(2);
    if (!none.started || !fed.started || none.thread == 0 || fed.thread == 0) {
        state.SkipWithError("start failed, or its receive thread not found");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // past the threads' first pause
    std::vector<uint64_t> memory((KEL_EVENT_RING_BYTES(kFeedRingEntries) + 7) / 8, 0);
    auto &ring = *reinterpret_cast<KelEventRing *>(memory.data());
    ring.entryCount = kFeedRingEntries;
    ring.entryBytes = sizeof(KelEvent);
    if (AttachRing(*fed.instance, &ring) != KEL_RESULT_DONE) {
        state.SkipWithError("the ring was refused");
        return;
    }
    const std::string setting = FeedBurst(true);
    const std::string clearing = FeedBurst(false);

    for (auto _ : state) {
        for (int round = 0; round < kFeedRounds; ++round) {
            const bool markSet = round % 2 == 0;
            const std::string &burst = markSet ? setting : clearing;
            MeasuredChannel &first = round % 2 == 0 ? none : fed;
            MeasuredChannel &second = round % 2 == 0 ? fed : none;
            if (!TimeBurst(first, burst, markSet) || !TimeBurst(second, burst, markSet)) {
                state.SkipWithError("a burst's last record never showed");
                break;
            }
            if (EmptyRing(ring) != kFeedBurst) {
                state.SkipWithError("the ring did not get every record of the burst");
                break;
            }
        }
    }
    AttachRing(*fed.instance, nullptr);

    const double records = static_cast<double>(kFeedRounds) * kFeedBurst;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < fed.burstCpuSeconds.size() && i < none.burstCpuSeconds.size(); ++i) {
        if (none.burstCpuSeconds[i] > 0)
            ratios.push_back(fed.burstCpuSeconds[i] / none.burstCpuSeconds[i]);
    }
    state.counters["records_each"] = records;
    state.counters["cpu_us_per_record_none"] = none.cpuSeconds / records * 1e6;
    state.counters["cpu_us_per_record_ring"] = fed.cpuSeconds / records * 1e6;
    state.counters["ratio_ring_to_none"] = none.cpuSeconds > 0 ? fed.cpuSeconds / none.cpuSeconds : 0;
    state.counters["median_round_ratio"] = ratios.empty() ? 0 : Median(ratios);
}
BENCHMARK(BM_RecordCpu_RingBesideNone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
