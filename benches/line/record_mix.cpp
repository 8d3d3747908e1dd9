/*
 * Builds a reproducible plan of event records over 1000 targets. Each target draws its family and
 * kind from the seed once; records cycle through the targets, alternately setting and clearing, an
 * image model gives the word each record should leave, and random stray bytes go before each
 * frame.
 */
#include "line/record_mix.h"

#include <cstdio>

#include "kelnf_line.h"
#include "panelsim/scenario.h"
#include "soak/image_model.h"

namespace linebench {
namespace {

// Targets 0-899 are points written as three digits; 900-999 are trouble entries written T00-T99,
// e.g. 905 becomes T05.
constexpr int kPointTargets = 900;
constexpr int kTargets = kPointTargets + 100;

std::string Where(int target) {
    char text[8];
    if (target < kPointTargets)
        std::snprintf(text, sizeof text, "%03d", target);
    else
        std::snprintf(text, sizeof text, "T%02d", target - kPointTargets);
    return text;
}

std::string FrameOf(const std::string &scenarioLine) {
    panelsim::ScenarioStep step;
    std::string error;
    // A line that does not parse is reported on stderr and its step's bytes are returned anyway.
    if (!panelsim::ParseScenarioLine(scenarioLine, step, error))
        std::fprintf(stderr, "kelnf_line_bench: %s: %s\n", scenarioLine.c_str(), error.c_str());
    return step.bytes;
}

} // namespace

std::string StrayBytes(std::mt19937 &random, std::size_t count) {
    std::string bytes;
    bytes.reserve(count);
    while (bytes.size() < count) {
        const char byte = static_cast<char>(random() % 256);
        // Poll and escape bytes are redrawn, so a stray run never starts a frame; the loop ends
        // once count bytes are kept.
        if (byte != KEL_LINE_POLL && byte != KEL_LINE_ESCAPE)
            bytes.push_back(byte);
    }
    return bytes;
}

std::vector<PlannedRecord> PlanRecords(unsigned seed, std::size_t count, double strayShare) {
    static const char *const kKinds[] = {"monitor", "control", "heat", "smoke"};
    std::mt19937 random(seed);
    // Each target keeps the family and kind it was first given, so a clear undoes its set.
    struct Target {
        bool alarm;
        const char *kind;
    };
    std::vector<Target> targets;
    for (int target = 0; target < kTargets; ++target)
        targets.push_back({target < kPointTargets && random() % 2 == 0, kKinds[random() % 4]});
    // Stray bytes as a share s of all bytes: s / (1 - s) of the record's bytes, on average.
    const double meanStray = strayShare > 0 ? static_cast<double>(KEL_FRAME_BYTES) * strayShare / (1 - strayShare) : 0;
    std::uniform_int_distribution<int> strayRun(0, static_cast<int>(2 * meanStray + 0.5));

    soak::ImageModel model;
    std::vector<PlannedRecord> plan;
    plan.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int target = static_cast<int>(i % kTargets);
        // Even rounds set and odd rounds clear: record 1000 clears what record 0 set.
        const bool sets = (i / kTargets) % 2 == 0;
        const Target &how = targets[static_cast<std::size_t>(target)];
        soak::PanelEvent event;
        event.verb = std::string(sets ? "" : "clear-") + (how.alarm ? "alarm" : "trouble");
        event.where = Where(target);
        event.kind = target < kPointTargets ? how.kind : "";
        // Applied before expected is read, so expected is the word after this record.
        model.Apply(event);

        PlannedRecord record;
        record.strayBefore = meanStray > 0 ? StrayBytes(random, static_cast<std::size_t>(strayRun(random))) : "";
        record.scenarioLine = event.ScenarioLine();
        record.frame = FrameOf(record.scenarioLine);
        record.address = event.where;
        record.expected = target < kPointTargets ? model.Point(target) : model.Trouble(target - kPointTargets);
        plan.push_back(std::move(record));
    }
    return plan;
}

} // namespace linebench
