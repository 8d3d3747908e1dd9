// The simulator's scenario lines, turned into frames and read back by the driver's own record
// interpretation: what a scenario says is what the status image shows.
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "instance/driver_instance.h"
#include "panel/record_interpretation.h"
#include "panelsim/event_record.h"
#include "panelsim/scenario.h"
#include "support/typed_records.h"

namespace kelnf::test {
namespace {

// Parses one scenario line, expects a Send step and returns its bytes; if the parse fails, the
// EXPECT only reports the line and the error, and step.bytes is still returned.
std::string FrameOf(const std::string &line) {
    panelsim::ScenarioStep step;
    std::string error;
    EXPECT_TRUE(panelsim::ParseScenarioLine(line, step, error)) << line << ": " << error;
    EXPECT_EQ(step.kind, panelsim::ScenarioStep::Kind::Send) << line;
    return step.bytes;
}

// Accepts only an 86-byte frame that starts with 0x1B. The frame is copied into the instance's
// receive buffer and interpreted into its image. A failed ASSERT returns only from this helper,
// and the test goes on.
void Interpret(DriverInstance &instance, const std::string &frame) {
    ASSERT_EQ(frame.size(), 86u);
    ASSERT_EQ(frame[0], 0x1B);
    std::memcpy(instance.rx, frame.data(), frame.size());
    InterpretRecord(instance.rx, instance.image);
}

// One scenario line together with the table, index and value that the line must leave behind.
struct Expectation {
    const char *line;
    char table; // 'P' point word, 'T' trouble word, 'R' the R register
    int index;
    uint16_t value; // after the line
};

// Point 123 shows the effects adding up: the alarm sets 0x0002, the acknowledgement adds 0x0040
// (giving 0x0042), the clear drops 0x0002 (leaving 0x0040), and the clear-ack leaves 0.
TEST(PanelsimScenario, EveryEventLineReachesTheImageAsThePanelMeansIt) {
    // Played in order on one instance: each line's effect builds on the lines before it.
    const Expectation steps[] = {
        {"alarm 123 monitor Lobby north", 'P', 123, 0x0002},
        {"ack-alarm 123 monitor", 'P', 123, 0x0042},
        {"clear-alarm 123 monitor", 'P', 123, 0x0040},
        {"clear-ack-alarm 123 monitor", 'P', 123, 0x0000},
        {"alarm 45", 'P', 45, 0x0001},
        {"alarm 46 control", 'P', 46, 0x0001},
        {"ack-alarm 46 control", 'P', 46, 0x0021},
        {"trouble 210 monitor", 'P', 210, 0x0008},
        {"trouble 311 control", 'P', 311, 0x0010},
        {"trouble 312 heat", 'P', 312, 0x0004},
        {"ack-trouble 40 control", 'P', 40, 0x0200},
        {"ack-trouble 312 heat", 'P', 312, 0x0084},
        {"clear-trouble 312 heat", 'P', 312, 0x0080},
        {"clear-ack-trouble 312 heat", 'P', 312, 0x0000},
        {"status 7", 'P', 7, 0x0400},
        {"alarm 9 smoke a label much longer than its twenty-five byte field", 'P', 9, 0x0001},
        {"alarm 0", 'P', 0, 0x0001},
        {"alarm 999 monitor", 'P', 999, 0x0002},
        {"trouble T05", 'T', 5, 0x0001},
        {"ack-trouble T5", 'T', 5, 0x0003},
        {"clear-trouble t05", 'T', 5, 0x0002},
        {"clear-ack-trouble T05", 'T', 5, 0x0000},
        {"trouble T99", 'T', 99, 0x0001},
        {"reset", 'R', 0, 1},
        {"normal", 'P', 45, 0x0000},
    };
    auto instance = std::make_unique<DriverInstance>();
    for (const Expectation &step : steps) {
        Interpret(*instance, FrameOf(step.line));
        // 'P' and 'T' read a point or trouble word by index; any other letter reads R, and the
        // index is then ignored.
        uint16_t actual = step.table == 'P'   ? PointRead(instance->image, step.index)
                          : step.table == 'T' ? TroubleRead(instance->image, step.index)
                                              : instance->image.R;
        EXPECT_EQ(actual, step.value) << step.line;
        // Each record sets C to 1, and C is reset to 0 after every line, so each check proves that
        // this particular line set it.
        EXPECT_EQ(instance->image.C, 1) << step.line;
        instance->image.C = 0;
    }
    // "status 7" left 0x0400 in point 7, while the last step checked only point 45; this check
    // shows point 7 was cleared too.
    EXPECT_EQ(PointRead(instance->image, 7), 0) << "\"normal\" clears the whole image";
}

TEST(PanelsimScenario, LineBytesAreExact) {
    // "poll" is the single byte 0x05.
    EXPECT_EQ(FrameOf("poll"), std::string(1, 0x05));
    // Hex bytes are accepted with or without a 0x prefix and in either case.
    EXPECT_EQ(FrameOf("raw 1b 41 0x7e FF"), std::string("\x1b\x41\x7e\xff"));
    std::string variant = FrameOf("variant 01 02 03 04");
    // A variant is a full 86-byte record followed by its four argument bytes, so 86 + 4 = 90;
    // without arguments it is still 90 bytes long.
    ASSERT_EQ(variant.size(), 90u) << "escape, 85 bytes, then four more";
    EXPECT_EQ(variant[0], 0x1B);
    EXPECT_EQ(variant[4], 0x07);
    EXPECT_EQ(variant.substr(86), std::string("\x01\x02\x03\x04"));
    EXPECT_EQ(FrameOf("variant").size(), 90u);
}

// The simulator's records against records typed out from the panel's layout, not from the
// shared header: a wrong offset there shows here.
TEST(PanelsimScenario, RecordsAreTheTypedOutRecordsByteForByte) {
    const struct {
        const char *line;
        std::string_view typed;
    } cases[] = {
        {"alarm 45 monitor Stair 2 level 3", typed::kAlarmMonitor045},
        {"alarm 46 control Door release east", typed::kAlarmControl046},
        {"trouble T07 - Battery charger", typed::kTroubleT07},
        {"status 47 - Plant room", typed::kPreAlarm047},
        {"normal", typed::kAllSystemsNormal},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FrameOf(c.line), std::string(c.typed)) << c.line;
    // Only the first 20 bytes of the reset frame are compared with the typed-out record.
    EXPECT_EQ(panelsim::SystemResetFrame().substr(0, 20), std::string(typed::kSystemReset.substr(0, 20)));
}

TEST(PanelsimScenario, LinesThatAreNotStepsAreRefusedWithAReason) {
    // Every line here must be refused with a reason that is not empty. The accepted "alarm 0",
    // "alarm 999" and "trouble T99" above frame the refused 1000, -1 and T100.
    const char *bad[] = {
        "alarm",         "alarm 1000",      "alarm -1",      "alarm T05",   "status T01",
        "trouble T100",  "alarm 12x",       "alarm 1 toolongkind",         "wait",
        "wait soon",     "wait 5 6",        "raw",           "raw 1g",      "raw 100",
        "variant 01",    "poll 3",          "reset now",     "frobnicate",
    };
    for (const char *line : bad) {
        panelsim::ScenarioStep step;
        std::string error;
        EXPECT_FALSE(panelsim::ParseScenarioLine(line, step, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
    panelsim::ScenarioStep step;
    std::string error;
    // Empty lines, blank lines and lines starting with # parse successfully as Nothing steps.
    for (const char *skipped : {"", "   ", "# a comment"}) {
        EXPECT_TRUE(panelsim::ParseScenarioLine(skipped, step, error));
        EXPECT_EQ(step.kind, panelsim::ScenarioStep::Kind::Nothing);
    }
    // "wait N" becomes a Wait step of N milliseconds.
    ASSERT_TRUE(panelsim::ParseScenarioLine("wait 200", step, error));
    EXPECT_EQ(step.kind, panelsim::ScenarioStep::Kind::Wait);
    EXPECT_EQ(step.milliseconds, 200);
}

TEST(PanelsimScenario, TheBuiltInScenarioIsValidAndWalksThroughEveryKindOfEvent) {
    std::set<std::string> verbs;
    // Collects the first word of every line that produces a step.
    for (const std::string &line : panelsim::DefaultScenario()) {
        panelsim::ScenarioStep step;
        std::string error;
        ASSERT_TRUE(panelsim::ParseScenarioLine(line, step, error)) << line << ": " << error;
        if (step.kind != panelsim::ScenarioStep::Kind::Nothing)
            verbs.insert(line.substr(0, line.find(' ')));
    }
    // Each of the fifteen verbs must appear at least once in the built-in scenario.
    for (const char *verb : {"alarm", "ack-alarm", "clear-alarm", "clear-ack-alarm", "trouble", "ack-trouble",
                             "clear-trouble", "clear-ack-trouble", "status", "reset", "normal", "poll",
                             "variant", "raw", "wait"})
        EXPECT_TRUE(verbs.count(verb)) << verb;
}

} // namespace
} // namespace kelnf::test
