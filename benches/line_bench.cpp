// The driver on a simulated panel's line, as a host runs it: the driver library loaded with
// dlopen, panelsim's line on a pseudo-terminal, and for every record the time from its last
// byte on the line until its change shows through operation 5.
//
//   kelnf_line_bench rates   records with stray bytes between them (a quarter of the line's
//                            bytes), a poll every second and host commands now and then, at
//                            each rate and tick: records lost, latency as a share of the
//                            record's own line time, and the receive thread's CPU per record
//   kelnf_line_bench noisy   a record behind a run of stray bytes, one at a time, and a burst
//                            of records back to back: how soon it shows, how fast they drain
//
// The receive thread's CPU is its own thread clock, read from outside through its kernel
// thread id (found as the one thread a start makes): the simulator's, the watcher's and the
// command writer's threads are not counted, and the thread's own waits and syscalls are.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kelnf_line.h"
#include "line/floor_thread.h"
#include "line/host_libraries.h"
#include "line/line_channel.h"
#include "line/record_mix.h"
#include "line/summary.h"

namespace {

using namespace linebench;

constexpr uint32_t kReadTimeout = 4; // the driver's default, as a host starts a channel
constexpr double kRecordLineBits = static_cast<double>(KEL_FRAME_BYTES) * 10.0;

struct Common {
    std::string library;
    std::string json;
    std::string label = "current";
    unsigned seed = 20261212;
};

double RecordLineSeconds(unsigned baud) { return kRecordLineBits / baud; }

std::string RateRun(const kelhost::DriverLibraries &libraries, const KernelCalls &kernel, unsigned baud, unsigned tick,
                    double seconds, double strayShare, unsigned seed) {
    kernel.setTick(tick);
    // Records for about `seconds` of line time, stray bytes included.
    const double perRecord = RecordLineSeconds(baud) / (1 - strayShare);
    const std::size_t count = static_cast<std::size_t>(seconds / perRecord) + 1;
    const std::vector<PlannedRecord> plan = PlanRecords(seed + baud, count, strayShare);

    LineChannel channel(libraries, 1, baud, baud);
    if (!channel.Start(kReadTimeout)) {
        std::fprintf(stderr, "kelnf_line_bench: the channel did not start at %u baud\n", baud);
        return {};
    }
    WaitPastFirstPause();
    // The timed wait's own cost, beside the channel in the same window: what the receive
    // thread uses beyond it is the driver's.
    FloorThread floor(libraries, kernel, "floor");
    PlayOptions options;
    options.floorCpuSeconds = [&floor] { return floor.CpuSeconds(); };
    options.pollEvery = std::chrono::milliseconds(1000);
    options.hostCommands = true;
    options.seed = seed;
    const PlayResult result = channel.Play(plan, options);
    const bool stopped = channel.Stop();

    const double lineTime = RecordLineSeconds(baud);
    const double p50 = Percentile(result.latencySeconds, 50), p99 = Percentile(result.latencySeconds, 99);
    const double largest = Largest(result.latencySeconds);
    const double cpuPerRecord = result.receiveCpuSeconds / static_cast<double>(result.sent);
    const double busyCpuPerRecord =
        (result.receiveCpuSeconds - result.floorCpuSeconds) / static_cast<double>(result.sent);
    const double lineBytes = static_cast<double>(result.recordBytes + result.strayBytes + result.pollBytes);
    std::printf("%6u baud, tick %u ms: %zu records sent, %zu seen (%zu lost); latency p50 %.3f p99 %.3f max %.3f of "
                "the record's %.1f ms; receive thread CPU %.1f us a record (%.5f of its line time), %.1f us above "
                "the timed-wait floor beside it; polls %zu answered %ld; commands %ld seen %ld; slow sends %ld (%ld of them lost)\n",
                baud, tick, result.sent, result.seen, result.sent - result.seen, p50 / lineTime, p99 / lineTime,
                largest / lineTime, lineTime * 1e3, cpuPerRecord * 1e6, cpuPerRecord / lineTime,
                busyCpuPerRecord * 1e6, result.pollBytes, result.pollReplies, result.commandsWritten,
                result.commandsSeen, result.slowRecords, result.lostAfterSlowSend);
    std::fflush(stdout);
    return JsonObject()
        .Add("baud", baud)
        .Add("tick_ms", tick)
        .Add("read_timeout_ms", kReadTimeout * 10u)
        .Add("records_sent", static_cast<unsigned long>(result.sent))
        .Add("records_seen", static_cast<unsigned long>(result.seen))
        .Add("record_line_seconds", lineTime)
        .Add("latency_p50_seconds", p50)
        .Add("latency_p99_seconds", p99)
        .Add("latency_max_seconds", largest)
        .Add("latency_p50_ratio", p50 / lineTime)
        .Add("latency_p99_ratio", p99 / lineTime)
        .Add("latency_max_ratio", largest / lineTime)
        .Add("receive_cpu_seconds", result.receiveCpuSeconds)
        .Add("floor_cpu_seconds", result.floorCpuSeconds)
        .Add("cpu_per_record_seconds", cpuPerRecord)
        .Add("cpu_per_record_ratio", cpuPerRecord / lineTime)
        .Add("busy_cpu_per_record_seconds", busyCpuPerRecord)
        .Add("busy_cpu_per_record_ratio", busyCpuPerRecord / lineTime)
        .Add("run_seconds", result.seconds)
        .Add("stray_share", lineBytes > 0 ? static_cast<double>(result.strayBytes) / lineBytes : 0.0)
        .Add("polls_sent", static_cast<unsigned long>(result.pollBytes))
        .Add("polls_answered", result.pollReplies)
        .Add("commands_written", result.commandsWritten)
        .Add("commands_seen", result.commandsSeen)
        .Add("commands_failed", result.commandsFailed)
        .Add("slow_sends", result.slowRecords)
        .Add("lost_after_slow_send", result.lostAfterSlowSend)
        .Add("channel_stopped", stopped)
        .Text();
}

// A record behind `stray` stray bytes, `trials` times, each once the previous one showed.
std::string StrayRun(const kelhost::DriverLibraries &libraries, unsigned baud, std::size_t stray, int trials,
                     unsigned tick, unsigned seed) {
    std::vector<PlannedRecord> plan = PlanRecords(seed, static_cast<std::size_t>(trials), 0);
    std::mt19937 random(seed);
    for (PlannedRecord &record : plan)
        record.strayBefore = StrayBytes(random, stray);
    LineChannel channel(libraries, 2, baud, baud);
    if (!channel.Start(kReadTimeout))
        return {};
    WaitPastFirstPause();
    PlayOptions options;
    options.oneAtATime = true;
    options.giveUp = std::chrono::seconds(30);
    const PlayResult result = channel.Play(plan, options);
    channel.Stop();
    const double p50 = Percentile(result.latencySeconds, 50), largest = Largest(result.latencySeconds);
    std::printf("  a record behind %zu stray bytes at %u baud, tick %u ms: %zu of %zu seen, after its last byte "
                "median %.2f ms, max %.2f ms (%.2f ticks)\n",
                stray, baud, tick, result.seen, result.sent, p50 * 1e3, largest * 1e3, largest * 1e3 / tick);
    return JsonObject()
        .Add("stray_bytes", static_cast<unsigned long>(stray))
        .Add("baud", baud)
        .Add("trials", trials)
        .Add("records_seen", static_cast<unsigned long>(result.seen))
        .Add("latency_p50_seconds", p50)
        .Add("latency_max_seconds", largest)
        .Add("latency_max_ticks", largest * 1e3 / tick)
        .Text();
}

// `count` records written back to back as fast as the line takes them.
std::string BurstRun(const kelhost::DriverLibraries &libraries, std::size_t count, unsigned tick, unsigned seed) {
    const std::vector<PlannedRecord> plan = PlanRecords(seed, count, 0);
    // The rate the driver is started at; the bytes go as fast as the terminal takes them.
    constexpr unsigned kBurstBaud = 57600;
    LineChannel channel(libraries, 3, 0, kBurstBaud);
    if (!channel.Start(kReadTimeout))
        return {};
    WaitPastFirstPause();
    PlayOptions options;
    options.giveUp = std::chrono::seconds(30);
    const PlayResult result = channel.Play(plan, options);
    channel.Stop();
    const double rate = result.seconds > 0 ? static_cast<double>(result.seen) / result.seconds : 0;
    std::printf("  a burst of %zu records, tick %u ms: %zu seen in %.3f s, %.0f records/s; receive thread CPU %.1f us "
                "a record\n",
                count, tick, result.seen, result.seconds, rate,
                result.receiveCpuSeconds / static_cast<double>(count) * 1e6);
    return JsonObject()
        .Add("baud", kBurstBaud)
        .Add("record_line_seconds", RecordLineSeconds(kBurstBaud))
        .Add("records_sent", static_cast<unsigned long>(result.sent))
        .Add("records_seen", static_cast<unsigned long>(result.seen))
        .Add("seconds", result.seconds)
        .Add("records_per_second", rate)
        .Add("cpu_per_record_seconds", result.receiveCpuSeconds / static_cast<double>(count))
        .Text();
}

bool Load(const Common &common, kelhost::DriverLibraries &libraries, KernelCalls &kernel) {
    std::string error;
    if (!LoadHostLibraries(common.library, libraries, kernel, error)) {
        std::fprintf(stderr, "kelnf_line_bench: %s\n", error.c_str());
        return false;
    }
    return true;
}

bool Finish(const Common &common, const std::string &json) {
    if (common.json.empty())
        return true;
    if (!WriteFile(common.json, json + "\n")) {
        std::fprintf(stderr, "kelnf_line_bench: cannot write %s\n", common.json.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"kelnf_line_bench: the KelNF driver on a simulated panel's line, timed from each record's last byte "
                 "until its change shows through operation 5"};
    app.require_subcommand(1);
    Common common;
    auto addCommon = [&common](CLI::App *command) {
        command->add_option("--library", common.library, "The driver to load (default: the build's, beside this program)");
        command->add_option("--json", common.json, "Write the figures to this file as JSON");
        command->add_option("--label", common.label, "A name for the driver in the JSON (such as before or after)");
        command->add_option("--seed", common.seed, "Seed of the records and stray bytes")->capture_default_str();
    };

    CLI::App *rates = app.add_subcommand("rates", "Records among stray bytes, polls and host commands at each rate and tick");
    std::vector<unsigned> bauds = {9600, 19200, 38400, 57600};
    std::vector<unsigned> ticks = {5, 1};
    double seconds = 8;
    double strayShare = 0.25;
    rates->add_option("--bauds", bauds, "Line rates")->delimiter(',')->capture_default_str();
    rates->add_option("--ticks", ticks, "Ticks of the kernel library's timed wait, in ms")->delimiter(',')->capture_default_str();
    rates->add_option("--seconds", seconds, "Line time of the records at each rate and tick")->capture_default_str();
    rates->add_option("--stray-share", strayShare, "Share of the line's bytes that are stray")->capture_default_str()
        ->check(CLI::Range(0.0, 0.9));
    addCommon(rates);

    CLI::App *noisy = app.add_subcommand("noisy", "A record behind stray bytes, and a burst of records back to back");
    std::size_t strayBytes = 2000, burst = 500;
    int trials = 3;
    unsigned noisyBaud = 57600, noisyTick = 5;
    noisy->add_option("--stray", strayBytes, "Stray bytes before the record")->capture_default_str();
    noisy->add_option("--trials", trials, "Records behind stray bytes, one at a time")->capture_default_str();
    noisy->add_option("--baud", noisyBaud, "The rate the stray bytes and record are paced at")->capture_default_str();
    noisy->add_option("--burst", burst, "Records in the burst")->capture_default_str();
    noisy->add_option("--tick", noisyTick, "Tick of the kernel library's timed wait, in ms")->capture_default_str();
    addCommon(noisy);
    CLI11_PARSE(app, argc, argv);

    kelhost::DriverLibraries libraries;
    KernelCalls kernel;
    if (!Load(common, libraries, kernel))
        return 2;

    if (rates->parsed()) {
        std::printf("Records among %.0f %% stray bytes, a poll a second, host commands; driver %s\n", strayShare * 100,
                    common.label.c_str());
        std::vector<std::string> runs;
        for (unsigned tick : ticks) {
            for (unsigned baud : bauds) {
                std::string run = RateRun(libraries, kernel, baud, tick, seconds, strayShare, common.seed);
                if (run.empty())
                    return 1;
                runs.push_back(run);
            }
        }
        return Finish(common, JsonObject().Add("driver", common.label).AddJson("runs", JsonArray(runs)).Text()) ? 0 : 1;
    }

    kernel.setTick(noisyTick);
    std::printf("The noisy line, driver %s:\n", common.label.c_str());
    const std::string stray = StrayRun(libraries, noisyBaud, strayBytes, trials, noisyTick, common.seed);
    const std::string drained = BurstRun(libraries, burst, noisyTick, common.seed);
    if (stray.empty() || drained.empty())
        return 1;
    return Finish(common, JsonObject()
                              .Add("driver", common.label)
                              .Add("tick_ms", noisyTick)
                              .Add("read_timeout_ms", kReadTimeout * 10u)
                              .AddJson("behind_stray_bytes", stray)
                              .AddJson("burst", drained)
                              .Text())
               ? 0
               : 1;
}
