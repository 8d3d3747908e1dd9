// kelsoak: the driver against the panel simulator for as long as asked, at the line's full
// rate, with polls and host commands mixed in. A model of the image is kept apart from the
// driver and compared with the driver's image at every quiet moment; the run ends with what
// was sent, checked and found.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "common/line_validators.h"
#include "kelhost/channel/driver_channel.h"
#include "kelhost/channel/port_path.h"
#include "kelnf_line.h"
#include "panelsim/panel_line.h"
#include "panelsim/scenario.h"
#include "soak/image_model.h"

namespace {

using Clock = std::chrono::steady_clock;

// The read timeout the channel runs with by default (units of 10 ms). A record whose bytes
// pause longer than this on the line is dropped, as the panel's protocol means; a long timeout
// keeps this program's own pauses on a busy machine from cutting records, and pauses that
// still exceed it are counted apart.
constexpr uint32_t kDefaultReadTimeout = 100;

// Point 999 is the soak's own: toggling it after a batch and seeing the toggle tells that the
// driver has read everything sent before it.
constexpr int kSentinelPoint = 999;

struct Counts {
    long senderStalls = 0; // frames whose sending took longer than the read timeout
    long recordsSent = 0, recordsChecked = 0, checks = 0, mismatches = 0, polls = 0;
    std::atomic<long> pollReplies{0}, commandsWritten{0}, commandsSeen{0}, commandsFailed{0};
    long peakDescriptors = 0;
};

int OpenDescriptors() {
    int count = 0;
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr)
            ++count;
        closedir(fds);
        count -= 3; // ".", ".." and the folder's own
    }
    return count;
}

long PeakMemoryKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string Number(int value, int digits, const char *prefix = "") {
    char text[8];
    std::snprintf(text, sizeof text, "%s%0*d", prefix, digits, value);
    return text;
}

soak::PanelEvent RandomEvent(std::mt19937 &random) {
    static const char *const kVerbs[] = {"alarm",   "ack-alarm",   "clear-alarm",   "clear-ack-alarm",  "trouble",
                                         "ack-trouble", "clear-trouble", "clear-ack-trouble", "status"};
    static const char *const kKinds[] = {"monitor", "control", "heat", ""};
    const unsigned draw = random() % 1000;
    if (draw < 3)
        return {"normal", "", ""};
    if (draw < 15)
        return {"reset", "", ""};
    soak::PanelEvent event{kVerbs[random() % 9], "", kKinds[random() % 4]};
    const bool troubleVerb = event.verb.find("trouble") != std::string::npos;
    if (troubleVerb && random() % 3 == 0) {
        event.where = Number(static_cast<int>(random() % KEL_TROUBLE_COUNT), 2, "T");
        event.kind.clear();
    } else {
        event.where = Number(static_cast<int>(random() % kSentinelPoint), 3);
    }
    return event;
}

std::string FrameOf(const std::string &line) {
    panelsim::ScenarioStep step;
    std::string error;
    if (!panelsim::ParseScenarioLine(line, step, error))
        std::fprintf(stderr, "kelsoak: %s: %s\n", line.c_str(), error.c_str());
    return step.bytes;
}

// Counts the commands the driver sends, by pairs of bytes.
void ReportCommands(panelsim::PanelLine &line, Counts &counts, const std::atomic<bool> &stop) {
    bool afterTilde = false;
    while (!stop) {
        for (char byte : line.ReceiveSome(std::chrono::milliseconds(50))) {
            if (afterTilde) {
                (byte == '~' ? counts.pollReplies : counts.commandsSeen)++;
                afterTilde = false;
            } else {
                afterTilde = byte == '~';
            }
        }
    }
}

// The host's commands at random moments, as an operator acknowledges and silences.
void WriteCommands(kelhost::DriverChannel &channel, Counts &counts, std::atomic<bool> &resetWritten,
                   const std::atomic<bool> &stop, unsigned seed) {
    std::mt19937 random(seed);
    const char *const kCommands[] = {"!A", "!S", "!R"};
    while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
        const char *command = kCommands[random() % 3];
        ++counts.commandsWritten;
        if (channel.WriteAddress(command, 1) != KEL_RESULT_DONE)
            ++counts.commandsFailed;
        if (command[1] == 'R')
            resetWritten = true;
    }
}

// Reads the whole image and counts the words that differ from the model.
long Compare(kelhost::DriverChannel &channel, const soak::ImageModel &model, bool resetWritten) {
    long differences = 0;
    auto check = [&](const std::string &address, uint16_t expected) {
        uint16_t value = 0;
        if (channel.ReadAddress(address, value) != KEL_RESULT_DONE || value != expected) {
            if (++differences <= 5)
                std::fprintf(stderr, "kelsoak: %s is 0x%04x, the model says 0x%04x\n", address.c_str(), value, expected);
        }
    };
    for (int index = 0; index < KEL_POINT_COUNT; ++index)
        check(Number(index, 3), model.Point(index));
    for (int index = 0; index < KEL_TROUBLE_COUNT; ++index)
        check(Number(index, 2, "T"), model.Trouble(index));
    check("!G", model.Summary());
    check("!R", resetWritten ? 1 : model.Reset());
    return differences;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"kelsoak: the KelNF driver against the panel simulator for as long as asked, checked against a "
                 "model of the status image at every quiet moment"};
    app.set_version_flag("--version", std::string("kelsoak ") + KELNF_VERSION, "Print the version and exit");
    double minutes = 1;
    unsigned baud = 9600;
    unsigned seed = 20261212;
    uint32_t readTimeout = kDefaultReadTimeout;
    app.add_option("--minutes", minutes, "How long to run")->type_name("MINUTES")->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--baud", baud, "The line's rate, one the driver takes (50 to 57600); records go out at its full pace")
        ->type_name("RATE")->capture_default_str()->check(tools::DriverBaud());
    app.add_option("--seed", seed, "Seed of the random events; the same seed plays the same events")
        ->type_name("N")->capture_default_str();
    app.add_option("--read-timeout", readTimeout, "The channel's read timeout, in units of 10 ms")
        ->type_name("UNITS")->capture_default_str()->check(CLI::Range(1, 1000));
    app.footer("Exit status: 0 nothing differed and every poll and command was answered; 1 a mismatch, a\n"
               "missed answer or a channel that did not stop; 2 the driver could not be loaded or started;\n"
               "64 a wrong command line.");
    if (int exit = tools::Parse(app, argc, argv, 64); exit >= 0)
        return exit;

    kelhost::DriverLibraries libraries;
    std::string error;
    if (!kelhost::LoadDriverLibraries(kelhost::DefaultDriverPath(), libraries, error)) {
        std::fprintf(stderr, "kelsoak: %s\n", error.c_str());
        return 2;
    }
    libraries.setLogSink([](int, const char *, void *) {}, nullptr);
    panelsim::PanelLine line("", baud);
    kelhost::PortName port = kelhost::ResolvePortPath(line.slavePath());
    kelhost::DriverChannel channel(libraries, 1);
    const LineSettings settings{static_cast<uint16_t>(baud), 8, 0, 0};
    if (!port.ok || channel.Start(port.name, settings, readTimeout) != KEL_RESULT_DONE) {
        std::fprintf(stderr, "kelsoak: the driver could not start on %s %s\n", line.slavePath().c_str(),
                     port.error.c_str());
        return 2;
    }

    Counts counts;
    std::atomic<bool> stopHost{false}, stopReporter{false}, resetWritten{false};
    std::thread reporter(ReportCommands, std::ref(line), std::ref(counts), std::cref(stopReporter));
    std::thread host(WriteCommands, std::ref(channel), std::ref(counts), std::ref(resetWritten), std::cref(stopHost),
                     seed + 1);

    std::mt19937 random(seed);
    soak::ImageModel model;
    const Clock::time_point start = Clock::now();
    const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    Clock::time_point nextReport = start + std::chrono::minutes(1);
    while (Clock::now() - start < length) {
        const int batch = 20 + static_cast<int>(random() % 180);
        long sentInBatch = 0;
        for (int i = 0; i < batch; ++i) {
            if (random() % 10 == 0) {
                line.Send(std::string(1, KEL_LINE_POLL));
                ++counts.polls;
            }
            const soak::PanelEvent event = RandomEvent(random);
            const std::string frame = FrameOf(event.ScenarioLine());
            const Clock::time_point began = Clock::now();
            line.Send(frame);
            // Only a frame whose sending took longer than the read timeout can hold a pause that
            // long: the pacing catches up after one.
            if (Clock::now() - began > std::chrono::milliseconds(readTimeout * 10)) {
                ++counts.senderStalls;
                std::fprintf(stderr, "kelsoak: sending %s took longer than the read timeout\n",
                             event.ScenarioLine().c_str());
            }
            model.Apply(event);
            ++sentInBatch;
        }
        // The quiet moment: the sentinel's change comes after everything else in the batch. It
        // always changes the word, whatever the batch did to it ("normal" clears it too).
        const bool sentinelSet = (model.Point(kSentinelPoint) & KEL_POINT_ALARM) != 0;
        const soak::PanelEvent sentinel{sentinelSet ? "clear-alarm" : "alarm", Number(kSentinelPoint, 3), "heat"};
        line.Send(FrameOf(sentinel.ScenarioLine()));
        model.Apply(sentinel);
        counts.recordsSent += sentInBatch + 1;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        uint16_t seen = 0;
        while (Clock::now() < deadline &&
               (channel.ReadAddress(Number(kSentinelPoint, 3), seen) != KEL_RESULT_DONE ||
                seen != model.Point(kSentinelPoint)))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const long differences = Compare(channel, model, resetWritten);
        ++counts.checks;
        counts.mismatches += differences;
        counts.recordsChecked += sentInBatch + 1;
        counts.peakDescriptors = std::max<long>(counts.peakDescriptors, OpenDescriptors());
        if (Clock::now() >= nextReport) {
            nextReport += std::chrono::minutes(1);
            std::printf("kelsoak: %.0f s, %ld records checked, %ld mismatches\n",
                        std::chrono::duration<double>(Clock::now() - start).count(), counts.recordsChecked,
                        counts.mismatches);
            std::fflush(stdout);
        }
    }
    stopHost = true;
    host.join();
    // Let the last answers arrive before the reporter stops counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stopReporter = true;
    reporter.join();
    const bool stopped = channel.Stop();

    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("kelsoak: %.0f s at %u baud, seed %u\n", seconds, baud, seed);
    std::printf("records sent %ld, records checked %ld, checks %ld, mismatches %ld\n", counts.recordsSent,
                counts.recordsChecked, counts.checks, counts.mismatches);
    std::printf("polls sent %ld, answered %ld; commands written %ld, seen on the line %ld, failed %ld\n",
                counts.polls, counts.pollReplies.load(), counts.commandsWritten.load(), counts.commandsSeen.load(),
                counts.commandsFailed.load());
    std::printf("peak memory %ld KiB, peak descriptors %ld, channel stopped %s, sender stalls %ld\n",
                PeakMemoryKiB(), counts.peakDescriptors, stopped ? "yes" : "no", counts.senderStalls);
    const bool clean = counts.mismatches == 0 && counts.pollReplies == counts.polls &&
                       counts.commandsSeen == counts.commandsWritten && counts.commandsFailed == 0 && stopped;
    return clean ? 0 : 1;
}
