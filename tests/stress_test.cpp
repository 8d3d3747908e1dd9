// One started channel under every operation at once: host threads read, write, send commands,
// discard, close, reopen and reconfigure while the panel streams records and polls. Whatever
// the timing, no record lands on a point it does not name, no host write is lost, every
// command write that returned 0 reached the line, and once the line is left open and quiet
// every record the panel sends is seen. Built to run under the thread sanitizer as well.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/driver_library.h"
#include "support/eventually.h"
#include "support/panel_frames.h"
#include "support/process_counts.h"
#include "support/pseudo_terminal.h"

namespace kelnf::test {
namespace {

using Clock = std::chrono::steady_clock;

// Which points whom: the panel's alarms while the host hammers, the host's writes, and the
// alarms of the quiet phase. A record cut and glued to another can only name a point whose
// number is a part of a number the panel sent, so nothing from the panel reaches 300 or above.
constexpr int kPanelPoints = 300; // 000..299
constexpr int kHostPointsFrom = 300;
constexpr int kHostPoints = 100; // 300..399
constexpr int kQuietPointsFrom = 500;
constexpr int kQuietPoints = 100; // 500..599

// The hammering ends at whichever comes first.
constexpr auto kHammerTime = std::chrono::seconds(3);
constexpr int kMostRounds = 1000000; // per host thread
constexpr int kMostRecords = 1000000;

// The panel sends only while less than this waits unread, so its writes never block on a
// line the host has just closed.
constexpr int kMostPending = 1500;

const std::string kStartLine = "32 KelNF : Start Unsoliceted Thread";
const std::string kShutDownLine = "32 KelNF : ShutDown !";

std::string PointNumber(int point) {
    char number[12];
    std::snprintf(number, sizeof number, "%03d", point);
    return number;
}

ReconfigureArgs ReconfigureRecord(const std::string &portName, LineSettings line) {
    ReconfigureArgs args{};
    portName.copy(args.portName, sizeof args.portName - 1);
    args.line = line;
    return args;
}

// What one host thread saw and did, kept to itself and added up after the join.
struct HostTally {
    std::array<uint16_t, kHostPoints> pointBits{};      // ORed into 300..399 by writes that returned 0
    std::array<uint16_t, KEL_TROUBLE_COUNT> troubleBits{}; // the same for T00..T99
    int commandsDone[3] = {};  // !A, !R, !S writes of 1 that returned 0
    int commandsFailed[3] = {}; // and those that returned 2
    int rounds = 0;
};

constexpr int32_t kCommandTypes[3] = {KEL_TAG_COMMAND_ACK, KEL_TAG_REGISTER_R, KEL_TAG_COMMAND_SILENCE};
constexpr char kCommandLetters[3] = {'L', 'N', 'M'}; // "~L", "~N", "~M" on the line

class StressedChannel {
  public:
    StressedChannel() : descriptorsBefore(OpenDescriptors()) {
        StartArgs args = StartRecord(panel.portName().c_str());
        started = Call(KEL_OP_START, instance.get(), &args, kNumber);
        // A second name for the same line, so a reconfigure also closes and opens.
        names.push_back(panel.portName());
        if (panel.path().size() < sizeof args.portName)
            names.push_back(panel.path());
    }

    bool Running() const { return !stop.load(std::memory_order_relaxed); }

    // Reads across the whole image; a bit once seen stays, and each word holds only what
    // someone could have put there.
    void Read(unsigned seed) {
        std::mt19937 random(seed);
        std::vector<uint16_t> seenPoints(KEL_POINT_COUNT, 0), seenTroubles(KEL_TROUBLE_COUNT, 0);
        for (int round = 0; Running() && round < kMostRounds; ++round) {
            const int point = static_cast<int>(random() % KEL_POINT_COUNT);
            uint16_t value = 0;
            ASSERT_EQ(ReadValue(instance, KEL_TAG_POINT, point, &value), KEL_RESULT_DONE);
            EXPECT_EQ(value & seenPoints[point], seenPoints[point]) << "point " << point << " lost a bit";
            if (point < kPanelPoints) {
                EXPECT_LE(value, KEL_POINT_ALARM) << "point " << point;
            } else if (point < kHostPointsFrom + kHostPoints) {
                EXPECT_LE(value, 0xFF) << "point " << point;
            } else {
                EXPECT_EQ(value, 0) << "point " << point << " is nobody's";
            }
            seenPoints[point] = value;

            const int trouble = static_cast<int>(random() % KEL_TROUBLE_COUNT);
            ASSERT_EQ(ReadValue(instance, KEL_TAG_TROUBLE, trouble, &value), KEL_RESULT_DONE);
            EXPECT_EQ(value & seenTroubles[trouble], seenTroubles[trouble]) << "T" << trouble << " lost a bit";
            EXPECT_LE(value, 0xFF);
            seenTroubles[trouble] = value;

            ASSERT_EQ(ReadValue(instance, KEL_TAG_REGISTER_G, 0, &value), KEL_RESULT_DONE);
            EXPECT_LE(value, KEL_SUMMARY_ALARM | KEL_SUMMARY_TROUBLE);
            for (int32_t reg : {KEL_TAG_REGISTER_R, KEL_TAG_REGISTER_C}) {
                ASSERT_EQ(ReadValue(instance, reg, 0, &value), KEL_RESULT_DONE);
                EXPECT_LE(value, 1) << static_cast<char>(reg);
            }
        }
    }

    // Writes single bits, with a high byte that must not count, to the host's points and to
    // trouble entries, and clears the registers a host may clear.
    void Write(unsigned seed, HostTally &tally) {
        std::mt19937 random(seed);
        for (; Running() && tally.rounds < kMostRounds; ++tally.rounds) {
            const auto bit = static_cast<uint16_t>(1u << (random() % 8));
            const auto highByte = static_cast<uint16_t>(random() & 0xFF00);
            const int point = static_cast<int>(random() % kHostPoints);
            ASSERT_EQ(WriteValue(instance, KEL_TAG_POINT, kHostPointsFrom + point, highByte | bit), KEL_RESULT_DONE);
            tally.pointBits[point] |= bit;
            const int trouble = static_cast<int>(random() % KEL_TROUBLE_COUNT);
            ASSERT_EQ(WriteValue(instance, KEL_TAG_TROUBLE, trouble, highByte | bit), KEL_RESULT_DONE);
            tally.troubleBits[trouble] |= bit;
            if (tally.rounds % 16 == 0) {
                ASSERT_EQ(WriteValue(instance, KEL_TAG_REGISTER_C, 0, 0), KEL_RESULT_DONE);
                ASSERT_EQ(WriteValue(instance, KEL_TAG_REGISTER_G, 0, 0), KEL_RESULT_DONE);
            }
        }
    }

    // Writes 1 to !A, !R and !S in turn. Each either reaches the line (0) or fails (2).
    void Command(HostTally &tally) {
        for (; Running() && tally.rounds < kMostRounds; ++tally.rounds) {
            const int which = tally.rounds % 3;
            const int32_t result = WriteValue(instance, kCommandTypes[which], 0, 1);
            if (result == KEL_RESULT_DONE)
                ++tally.commandsDone[which];
            else if (result == KEL_RESULT_FAILED)
                ++tally.commandsFailed[which];
            else
                ADD_FAILURE() << "command write returned " << result;
        }
    }

    // Discards, closes, reopens and reconfigures the line, between its two names and two speeds.
    // A pause of up to a few milliseconds between changes leaves the receive thread, which
    // takes one frame per pass, time to be amid a frame when the next change comes.
    void Port(unsigned seed) {
        std::mt19937 random(seed);
        for (int round = 0; Running() && round < kMostRounds; ++round) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
            const unsigned choice = random() % 6;
            int32_t result = KEL_RESULT_DONE;
            switch (choice) {
            case 0:
                result = Call(KEL_OP_DISCARD_INPUT, instance.get(), nullptr);
                EXPECT_EQ(result, KEL_RESULT_DONE) << "discard";
                continue;
            case 1:
                result = Call(KEL_OP_CLOSE, instance.get(), nullptr);
                break;
            case 2:
                result = Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr);
                break;
            case 3:
                result = Call(KEL_OP_REOPEN, instance.get(), nullptr);
                break;
            default: {
                const LineSettings line = random() % 2 == 0 ? LineSettings{9600, 8, 0, 0} : LineSettings{19200, 8, 0, 0};
                ReconfigureArgs args = ReconfigureRecord(names[random() % names.size()], line);
                result = Call(KEL_OP_RECONFIGURE, instance.get(), &args);
            }
            }
            // Two threads may close one handle, or open a line the other holds.
            EXPECT_TRUE(result == KEL_RESULT_DONE || result == KEL_RESULT_FAILED) << "operation " << choice << " returned " << result;
        }
    }

    static constexpr int32_t kNumber = 61;
    const int descriptorsBefore;
    LogCapture log;
    PseudoTerminal panel;
    HostInstance instance;
    std::vector<std::string> names;
    int32_t started = -1;
    std::atomic<bool> stop{false};
};

int Count(const std::string &text, char letter) {
    int count = 0;
    for (char c : text)
        count += c == letter;
    return count;
}

TEST(Stress, EveryOperationAtOnceOnOneChannelThenAQuietLineLosesNothing) {
    StressedChannel channel;
    ASSERT_EQ(channel.started, KEL_RESULT_DONE);
    PseudoTerminal &panel = channel.panel;

    std::array<HostTally, 3> tallies{}; // two writers and the commander
    std::vector<std::thread> hosts;
    hosts.emplace_back([&] { channel.Read(11); });
    hosts.emplace_back([&] { channel.Read(12); });
    hosts.emplace_back([&] { channel.Write(21, tallies[0]); });
    hosts.emplace_back([&] { channel.Write(22, tallies[1]); });
    hosts.emplace_back([&] { channel.Command(tallies[2]); });
    hosts.emplace_back([&] { channel.Port(31); });
    hosts.emplace_back([&] { channel.Port(32); });

    // The panel: alarms on its points with a poll after every third, as fast as the line takes
    // them; and whatever the driver sends is collected.
    std::string fromDriver;
    int recordsSent = 0;
    const auto hammerEnd = Clock::now() + kHammerTime;
    while (Clock::now() < hammerEnd && recordsSent < kMostRecords) {
        if (panel.PendingTowardsDriver() < kMostPending) {
            std::string frame = AlarmOn(PointNumber(recordsSent % kPanelPoints));
            if (recordsSent % 3 == 2)
                frame += kPoll;
            panel.Send(frame);
            ++recordsSent;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fromDriver += panel.Drain(std::chrono::milliseconds(0));
    }
    channel.stop = true;
    for (std::thread &host : hosts)
        host.join();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    HostTally total{};
    for (const HostTally &tally : tallies) {
        for (int i = 0; i < kHostPoints; ++i)
            total.pointBits[i] |= tally.pointBits[i];
        for (int i = 0; i < KEL_TROUBLE_COUNT; ++i)
            total.troubleBits[i] |= tally.troubleBits[i];
        for (int c = 0; c < 3; ++c) {
            total.commandsDone[c] += tally.commandsDone[c];
            total.commandsFailed[c] += tally.commandsFailed[c];
        }
    }

    // The quiet phase. Closing and at once reopening needs the line back from the receive
    // thread's read by the time the close returns.
    ASSERT_EQ(Call(KEL_OP_CLOSE_PORT, channel.instance.get(), nullptr), KEL_RESULT_DONE);
    ASSERT_EQ(Call(KEL_OP_REOPEN, channel.instance.get(), nullptr), KEL_RESULT_DONE)
        << "a close gives the line back before it returns";
    for (int i = 0; i < kQuietPoints; ++i)
        ASSERT_EQ(ReadAddress(channel.instance, PointNumber(kQuietPointsFrom + i).c_str()), 0);

    // A frame begun before the quiet phase may still wait for its last bytes. A frame's worth
    // of bytes that start no frame completes it, whenever the driver reads them, so the
    // records behind them start where the driver looks for one.
    panel.Send(std::string(KEL_FRAME_BYTES, ' '));
    for (int i = 0; i < kQuietPoints; ++i) {
        ASSERT_TRUE(Eventually([&] {
            fromDriver += panel.Drain(std::chrono::milliseconds(0));
            return panel.PendingTowardsDriver() < kMostPending;
        })) << "the driver stopped reading the open line";
        panel.Send(AlarmOn(PointNumber(kQuietPointsFrom + i)));
    }
    std::vector<int> missing;
    const bool allSeen = Eventually([&] {
        fromDriver += panel.Drain(std::chrono::milliseconds(0));
        missing.clear();
        for (int i = 0; i < kQuietPoints; ++i) {
            if (ReadAddress(channel.instance, PointNumber(kQuietPointsFrom + i).c_str()) != KEL_POINT_ALARM)
                missing.push_back(kQuietPointsFrom + i);
        }
        return missing.empty();
    });
    EXPECT_TRUE(allSeen) << missing.size() << " of " << kQuietPoints << " records sent on the quiet line are lost, "
                         << "the first on point " << (missing.empty() ? -1 : missing.front());

    // One more of each command: the line keeps order, so once the panel has them, it has
    // every command before them.
    for (int c = 0; c < 3; ++c)
        ASSERT_EQ(WriteValue(channel.instance, kCommandTypes[c], 0, 1), KEL_RESULT_DONE);
    const bool commandsArrived = Eventually([&] {
        fromDriver += panel.Drain(std::chrono::milliseconds(0));
        for (int c = 0; c < 3; ++c) {
            if (Count(fromDriver, kCommandLetters[c]) < total.commandsDone[c] + 1)
                return false;
        }
        return true;
    });
    fromDriver += panel.Drain();
    EXPECT_TRUE(commandsArrived);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(Count(fromDriver, kCommandLetters[c]), total.commandsDone[c] + 1)
            << "command writes of 1 that returned 0 and reached the panel as ~" << kCommandLetters[c];
    }
    for (char c : fromDriver)
        EXPECT_TRUE(c == '~' || c == 'L' || c == 'N' || c == 'M') << "the driver sent " << static_cast<int>(c);

    int panelPointsSeen = 0;
    for (int point = 0; point < kPanelPoints; ++point)
        panelPointsSeen += ReadAddress(channel.instance, PointNumber(point).c_str()) == KEL_POINT_ALARM;
    std::printf("hammering: %d records sent, %d of the %d points they name seen; writer rounds %d and %d; "
                "command writes %d done, %d failed\n",
                recordsSent, panelPointsSeen, kPanelPoints, tallies[0].rounds, tallies[1].rounds,
                total.commandsDone[0] + total.commandsDone[1] + total.commandsDone[2],
                total.commandsFailed[0] + total.commandsFailed[1] + total.commandsFailed[2]);

    // The image: every host write is there, nothing came from nowhere.
    for (int i = 0; i < kHostPoints; ++i)
        EXPECT_EQ(ReadAddress(channel.instance, PointNumber(kHostPointsFrom + i).c_str()), total.pointBits[i])
            << "point " << kHostPointsFrom + i;
    for (int i = 0; i < KEL_TROUBLE_COUNT; ++i) {
        uint16_t value = 0;
        ASSERT_EQ(ReadValue(channel.instance, KEL_TAG_TROUBLE, i, &value), KEL_RESULT_DONE);
        EXPECT_EQ(value, total.troubleBits[i]) << "T" << i;
    }
    for (int point = 0; point < KEL_POINT_COUNT; ++point) {
        const uint16_t value = ReadAddress(channel.instance, PointNumber(point).c_str());
        const bool quiet = point >= kQuietPointsFrom && point < kQuietPointsFrom + kQuietPoints;
        if (point < kPanelPoints) {
            EXPECT_LE(value, KEL_POINT_ALARM) << "point " << point;
        } else if (point >= kHostPointsFrom + kHostPoints && !quiet) {
            EXPECT_EQ(value, 0) << "point " << point;
        }
    }

    // Each failed command write said so once; nothing else was logged but the start.
    ASSERT_EQ(Driver().stopClient(ClientName(StressedChannel::kNumber).c_str()), 0);
    ASSERT_EQ(Driver().waitRemoved(ClientName(StressedChannel::kNumber).c_str(),
                                   static_cast<unsigned>(kPatience.count())),
              0);
    EXPECT_TRUE(channel.log.WaitFor(kShutDownLine));
    const std::vector<std::string> lines = channel.log.Lines();
    for (int c = 0; c < 3; ++c) {
        const std::string failed = std::string("32 KelNF : Fail to send ~") + kCommandLetters[c];
        EXPECT_EQ(std::count(lines.begin(), lines.end(), failed), total.commandsFailed[c]) << failed;
    }
    for (const std::string &line : lines)
        EXPECT_TRUE(line == kStartLine || line == kShutDownLine || line.rfind("32 KelNF : Fail to send ~", 0) == 0)
            << line;

    // Opens that raced closes left no handle behind.
    EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, channel.instance.get(), nullptr), KEL_RESULT_DONE);
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == channel.descriptorsBefore + 2; }))
        << OpenDescriptors() << " descriptors open, " << channel.descriptorsBefore
        << " before the pseudo-terminal's two";
}

} // namespace
} // namespace kelnf::test
