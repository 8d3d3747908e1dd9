// Many panel channels in one host process, each on its own simulated panel's pseudo-terminal,
// the driver loaded as a host loads it.
//
//   kelnf_scale_bench idle     quiet lines: the process's CPU and resident memory per channel,
//                              beside the floor of as many threads doing nothing but the
//                              kernel library's timed wait at the same tick
//   kelnf_scale_bench stream   channels all streaming records among stray bytes at once, each
//                              record watched through operation 5: records sent and seen on
//                              each channel
//
// On quiet lines every thread of the process but the sleeping main thread belongs to the
// channels (or the floor), so the process's CPU clock over a window is theirs.
#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelnf.h"
#include "kelnf_line.h"
#include "line/host_libraries.h"
#include "line/line_channel.h"
#include "line/record_mix.h"
#include "line/summary.h"
#include "line/thread_cpu.h"

namespace {

using namespace linebench;

// The read timeout every channel is started with, in both the idle and the stream modes.
constexpr uint32_t kReadTimeout = 4;

// Figures for one group of threads measured together. Both per-thread fields stay at zero when no
// thread started, because each division is guarded by started > 0.
struct Load {
    // The process's CPU seconds divided by wall seconds, times 100, divided by the thread count.
    // For example, 0.5 CPU seconds over 2 wall seconds with 4 threads gives 6.25.
    double corePercentPerThread = 0; // share of one core, per channel or floor thread
    // Resident memory after the threads settle minus resident memory before the first one was
    // made, divided by started. Both readings are longs, so the result can be negative if the
    // process shrank.
    double residentKiBPerThread = 0; // the process's growth in resident memory, per thread
    // How many threads actually started. The creation loops stop at the first failure, so these
    // are always the first ones asked for.
    int started = 0;
};

// The process's CPU over `window` as a share of one core, per thread.
double CorePercentPer(int threads, std::chrono::seconds window) {
    // CPU and wall time are both read before and after the sleep, so an oversleep divides by the
    // wall time that really passed. `threads` must be above zero, and every caller checks that.
    const double cpuBefore = ProcessCpuSeconds();
    const Clock::time_point wallBefore = Clock::now();
    std::this_thread::sleep_for(window);
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    // For example, 0.04 CPU seconds over 2.0 wall seconds with 16 threads gives 100 * 0.04 / 2.0 /
    // 16 = 0.125 percent of a core per thread.
    return 100.0 * cpu / wall / threads;
}

// Starts up to `count` channels on quiet lines and measures the process's resident growth and CPU.
// It then stops every channel it started before returning the figures.
Load QuietChannels(const kelhost::DriverLibraries &libraries, int count, std::chrono::seconds window) {
    Load load;
    const long residentBefore = ResidentKiB();
    std::vector<std::unique_ptr<LineChannel>> channels;
    for (int number = 0; number < count; ++number) {
        auto channel = std::make_unique<LineChannel>(libraries, number, 0, 9600);
        // On the first failure no later channel is tried, so the figures cover only the channels
        // in `channels`.
        if (!channel->Start(kReadTimeout)) {
            std::fprintf(stderr, "kelnf_scale_bench: channel %d of %d did not start\n", number + 1, count);
            break;
        }
        channels.push_back(std::move(channel));
    }
    load.started = static_cast<int>(channels.size());
    // Both readings come after this call returns, so whatever the channels do while still starting
    // falls outside the CPU window.
    WaitPastFirstPause();
    if (load.started > 0) {
        load.residentKiBPerThread = static_cast<double>(ResidentKiB() - residentBefore) / load.started;
        load.corePercentPerThread = CorePercentPer(load.started, window);
    }
    // Every channel is asked to stop before any Stop call is made, so all of them can begin
    // winding down while the first Stop waits.
    for (auto &channel : channels)
        channel->AskToStop();
    for (auto &channel : channels)
        channel->Stop();
    return load;
}

// For example, ("floor ", 3) gives "floor 3". The same call names a client when it is made and
// when it is stopped, so both places must use the same prefix and number.
std::string ClientName(const char *prefix, int number) { return prefix + std::to_string(number); }

// Threads that only wait on the kernel library, as a receive thread does on a quiet line
// before it asks the line anything.
Load TimedWaitFloor(const kelhost::DriverLibraries &libraries, const KernelCalls &kernel, int count,
                    std::chrono::seconds window) {
    // Each thread owns one kernel client and loops on waitMessage. The threads are joined only
    // after stopClient has been called for every name, so each thread ends only when that call
    // makes waitMessage return zero.
    Load load;
    const long residentBefore = ResidentKiB();
    std::vector<std::thread> threads;
    for (int number = 0; number < count; ++number) {
        uint8_t client = 0;
        // A nonzero return from makeClient is a failure. Like the channel loop, this stops making
        // threads, and `started` counts only the threads made so far.
        if (kernel.makeClient(ClientName("floor ", number).c_str(), 1, 0, &client) != 0) {
            std::fprintf(stderr, "kelnf_scale_bench: floor thread %d of %d got no client\n", number + 1, count);
            break;
        }
        // `client` is copied into each thread. `kernel` is taken by reference, which is sound
        // because every thread is joined before this function returns.
        threads.emplace_back([client, &kernel] {
            uint8_t message[ORBKIT_MESSAGE_BYTES];
            // The message contents are never read; the loop only waits again until waitMessage
            // returns zero.
            while (kernel.waitMessage(client, message, 1) != 0) {
            }
            kernel.removeClient(client);
        });
    }
    load.started = static_cast<int>(threads.size());
    // A fixed 300 ms settle, so every thread is already parked in its timed wait when memory and
    // CPU are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (load.started > 0) {
        load.residentKiBPerThread = static_cast<double>(ResidentKiB() - residentBefore) / load.started;
        load.corePercentPerThread = CorePercentPer(load.started, window);
    }
    // Names are rebuilt for numbers 0 to started - 1, the same numbers the creation loop used, so
    // only clients that exist are stopped.
    for (int number = 0; number < load.started; ++number)
        libraries.stopClient(ClientName("floor ", number).c_str());
    for (std::thread &thread : threads)
        thread.join();
    return load;
}

// For each tick and each count, this runs the floor, then the channels, then the floor again. It
// prints one line and adds one JSON row per pair, and it always returns 0.
int Idle(const kelhost::DriverLibraries &libraries, const KernelCalls &kernel, const std::vector<int> &counts,
         const std::vector<unsigned> &ticks, int windowSeconds, std::vector<std::string> &rows) {
    const std::chrono::seconds window(windowSeconds);
    std::printf("Quiet lines: the process's CPU as a share of one core and its resident memory, per channel, beside "
                "as many bare timed-wait threads\n");
    for (unsigned tick : ticks) {
        // The tick holds for the whole row, so the floor threads and the channels wait at the same
        // tick.
        kernel.setTick(tick);
        for (int count : counts) {
            // The floor on both sides of the channels, so a change in the machine's other load
            // during the row weighs on both alike.
            const Load floorBefore = TimedWaitFloor(libraries, kernel, count, window);
            const Load channels = QuietChannels(libraries, count, window);
            const Load floorAfter = TimedWaitFloor(libraries, kernel, count, window);
            // Only the CPU figure is averaged. `started` and the resident figure are taken from
            // the first floor run alone.
            Load floor = floorBefore;
            floor.corePercentPerThread = (floorBefore.corePercentPerThread + floorAfter.corePercentPerThread) / 2;
            // For example, channels at 0.30 % and a floor of 0.10 % give 3.00x. A zero floor
            // reports a ratio of 0 instead of dividing by zero.
            const double ratio = floor.corePercentPerThread > 0 ? channels.corePercentPerThread / floor.corePercentPerThread : 0;
            std::printf("  tick %u ms, %3d asked, %3d started: %.4f %% of a core each (floor %.4f %%, %.2fx), "
                        "%.1f KiB resident each (floor %.1f KiB)\n",
                        tick, count, channels.started, channels.corePercentPerThread, floor.corePercentPerThread, ratio,
                        channels.residentKiBPerThread, floor.residentKiBPerThread);
            std::fflush(stdout);
            rows.push_back(JsonObject()
                               .Add("tick_ms", tick)
                               .Add("instances_asked", count)
                               .Add("instances_started", channels.started)
                               .Add("floor_threads_started", floor.started)
                               .Add("core_percent_per_instance", channels.corePercentPerThread)
                               .Add("floor_core_percent_per_thread", floor.corePercentPerThread)
                               .Add("floor_core_percent_before", floorBefore.corePercentPerThread)
                               .Add("floor_core_percent_after", floorAfter.corePercentPerThread)
                               .Add("ratio_to_floor", ratio)
                               .Add("resident_kib_per_instance", channels.residentKiBPerThread)
                               .Add("floor_resident_kib_per_thread", floor.residentKiBPerThread)
                               .Text());
        }
    }
    return 0;
}

// Starts `count` channels, plays a planned stream of records on each one from its own thread, then
// prints and records per-channel figures. It returns 1 as soon as a channel fails to start.
int Stream(const kelhost::DriverLibraries &libraries, int count, unsigned baud, std::size_t chunk, double seconds,
           double strayShare, unsigned seed, std::vector<std::string> &rows) {
    // Line seconds per record, including its share of stray bytes. At 10 bits a byte, one byte at
    // 57600 baud takes 10/57600 s, about 0.174 ms. With a stray share of 0.25, the record's own
    // bytes are three quarters of the line, so the time is divided by 0.75.
    const double perRecord = static_cast<double>(KEL_FRAME_BYTES) * 10.0 / baud / (1 - strayShare);
    // Enough records to fill `seconds` of line time. The + 1 keeps at least one record even when
    // `seconds` is shorter than a single record.
    const std::size_t records = static_cast<std::size_t>(seconds / perRecord) + 1;
    std::vector<std::unique_ptr<LineChannel>> channels;
    for (int number = 0; number < count; ++number) {
        // The third argument is the baud only when chunk is 0, the case the --chunk help describes
        // as the simulator pacing every byte. Otherwise it is 0.
        channels.push_back(std::make_unique<LineChannel>(libraries, number, chunk > 0 ? 0 : baud, baud));
        if (!channels.back()->Start(kReadTimeout)) {
            std::fprintf(stderr, "kelnf_scale_bench: channel %d did not start\n", number);
            return 1;
        }
    }
    WaitPastFirstPause();
    std::vector<std::vector<PlannedRecord>> plans;
    // Each channel's plan is seeded with seed + number, so the channels carry different streams
    // and a run repeats for the same seed.
    for (int number = 0; number < count; ++number)
        plans.push_back(PlanRecords(seed + static_cast<unsigned>(number), records, strayShare));
    std::vector<PlayResult> results(static_cast<std::size_t>(count));
    std::vector<std::thread> players;
    for (int number = 0; number < count; ++number) {
        // All state is captured by reference except `number`. Each thread writes only its own slot
        // of `results`, so the threads need no lock.
        players.emplace_back([&, number] {
            const std::size_t at = static_cast<std::size_t>(number);
            PlayOptions options;
            options.pollEvery = std::chrono::milliseconds(1000);
            options.hostCommands = true;
            options.watchEvery = std::chrono::milliseconds(1); // many watchers: counts, not fine latency
            options.chunkBytes = chunk;
            options.chunkBaud = baud;
            options.seed = seed + static_cast<unsigned>(number);
            results[at] = channels[at]->Play(plans[at], options);
        });
    }
    // Every player is joined before any channel is stopped, so no Play is still running on a line
    // that is stopping.
    for (std::thread &player : players)
        player.join();
    for (auto &channel : channels)
        channel->AskToStop();
    for (auto &channel : channels)
        channel->Stop();

    // One record's line time without stray bytes. Latencies are divided by it, so a ratio of 1.0
    // means one record's line time.
    const double lineTime = static_cast<double>(KEL_FRAME_BYTES) * 10.0 / baud;
    std::size_t sent = 0, seen = 0;
    std::printf("%d channels streaming at %u baud at once, %.0f %% stray bytes, %s:\n", count, baud, strayShare * 100,
                chunk > 0 ? (std::to_string(chunk) + " bytes a write").c_str() : "every byte paced");
    for (int number = 0; number < count; ++number) {
        const PlayResult &result = results[static_cast<std::size_t>(number)];
        sent += result.sent;
        seen += result.seen;
        const double p99 = Percentile(result.latencySeconds, 99);
        std::printf("  channel %2d: %zu sent, %zu seen, p99 %.3f of the record's line time, receive thread %.1f us a "
                    "record, polls %zu answered %ld, commands %ld seen %ld, slow sends %ld (%ld of them lost)\n",
                    number, result.sent, result.seen, p99 / lineTime,
                    result.receiveCpuSeconds / static_cast<double>(result.sent) * 1e6, result.pollBytes,
                    result.pollReplies, result.commandsWritten, result.commandsSeen, result.slowRecords,
                    result.lostAfterSlowSend);
        rows.push_back(JsonObject()
                           .Add("instance", number)
                           .Add("baud", baud)
                           .Add("records_sent", static_cast<unsigned long>(result.sent))
                           .Add("records_seen", static_cast<unsigned long>(result.seen))
                           .Add("latency_p99_ratio", p99 / lineTime)
                           .Add("latency_max_ratio", Largest(result.latencySeconds) / lineTime)
                           .Add("cpu_per_record_seconds", result.receiveCpuSeconds / static_cast<double>(result.sent))
                           .Add("polls_sent", static_cast<unsigned long>(result.pollBytes))
                           .Add("polls_answered", result.pollReplies)
                           .Add("commands_written", result.commandsWritten)
                           .Add("commands_seen", result.commandsSeen)
                           .Add("slow_sends", result.slowRecords)
                           .Add("lost_after_slow_send", result.lostAfterSlowSend)
                           .Text());
    }
    // The loss is summed across all channels as sent minus seen.
    std::printf("  in all %zu sent, %zu seen, %zu lost\n", sent, seen, sent - seen);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"kelnf_scale_bench: many KelNF channels in one host process, quiet and streaming"};
    // Exactly one of idle or stream must be given, which lets the later checks treat "not idle" as
    // stream.
    app.require_subcommand(1);
    std::string library, json;
    auto addCommon = [&](CLI::App *command) {
        command->add_option("--library", library, "The driver to load (default: the build's, beside this program)");
        command->add_option("--json", json, "Write the figures to this file as JSON");
    };
    CLI::App *idle = app.add_subcommand("idle", "Quiet channels beside the bare timed-wait floor");
    std::vector<int> counts = {1, 16, 64, 256};
    std::vector<unsigned> ticks = {5, 1};
    int window = 2;
    idle->add_option("--counts", counts, "Numbers of channels")->delimiter(',')->capture_default_str();
    idle->add_option("--ticks", ticks, "Ticks of the kernel library's timed wait, in ms")->delimiter(',')->capture_default_str();
    idle->add_option("--window", window, "Seconds each figure is measured over")->capture_default_str();
    addCommon(idle);
    CLI::App *stream = app.add_subcommand("stream", "Channels streaming records at once");
    int channels = 16;
    unsigned baud = 57600, tick = 5, seed = 20261212;
    double seconds = 10, strayShare = 0.25;
    std::size_t chunk = 16;
    stream->add_option("--channels", channels, "Channels streaming at once")->capture_default_str();
    stream->add_option("--baud", baud, "Their rate")->capture_default_str();
    stream->add_option("--seconds", seconds, "Line time of each channel's records")->capture_default_str();
    stream->add_option("--stray-share", strayShare, "Share of the line's bytes that are stray")->capture_default_str();
    stream->add_option("--chunk", chunk, "Bytes written at a time, each chunk when its line time is due (0: the "
                                         "simulator paces every byte)")->capture_default_str();
    stream->add_option("--tick", tick, "Tick of the kernel library's timed wait, in ms")->capture_default_str();
    stream->add_option("--seed", seed, "Seed of the records and stray bytes")->capture_default_str();
    addCommon(stream);
    // On bad arguments or --help, this returns from main before any driver is loaded.
    CLI11_PARSE(app, argc, argv);

    // Each channel holds its pseudo-terminal's two ends, the driver's descriptor and a wake pipe.
    const long descriptors = RaiseDescriptorLimit();
    kelhost::DriverLibraries libraries;
    KernelCalls kernel;
    std::string error;
    // Exit code 2 means the libraries failed to load. A channel that did not start, or a JSON file
    // that could not be written, exits with 1 instead.
    if (!LoadHostLibraries(library, libraries, kernel, error)) {
        std::fprintf(stderr, "kelnf_scale_bench: %s\n", error.c_str());
        return 2;
    }
    std::vector<std::string> rows;
    int exit = 0;
    if (idle->parsed()) {
        exit = Idle(libraries, kernel, counts, ticks, window, rows);
    } else {
        // The stream mode sets its one tick here, while Idle sets each of its ticks itself.
        kernel.setTick(tick);
        exit = Stream(libraries, channels, baud, chunk, seconds, strayShare, seed, rows);
    }
    // What each case was run with, beside its rows, so the report states it from the results.
    JsonObject figures;
    figures.Add("descriptor_limit", descriptors);
    if (idle->parsed())
        figures.Add("window_seconds", window);
    else
        figures.Add("tick_ms", tick).Add("chunk_bytes", static_cast<unsigned long>(chunk)).Add("stray_share", strayShare);
    // JSON is written only when --json was given. A failed write returns 1 even if the run itself
    // returned 0.
    if (!json.empty() && !WriteFile(json, figures.AddJson("rows", JsonArray(rows)).Text() + "\n")) {
        std::fprintf(stderr, "kelnf_scale_bench: cannot write %s\n", json.c_str());
        return 1;
    }
    return exit;
}
