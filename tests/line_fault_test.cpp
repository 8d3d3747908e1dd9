// The line under a running channel goes away and comes back: the panel's side hangs up in the
// middle of a record, the path the driver was given points at nothing for a while, then at a
// new line, and the host opens it again. Meanwhile the receive thread must neither end nor
// spin; afterwards every record the panel sends is seen.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/driver_library.h"
#include "support/eventually.h"
#include "support/panel_frames.h"
#include "support/pseudo_terminal.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

const std::string kStartLine = "32 KelNF : Start Unsoliceted Thread";
const std::string kShutDownLine = "32 KelNF : ShutDown !";

// A path of at most 11 characters, so it fits a port name, that the test points at whichever
// line is plugged in, as a device manager's rule names an adapter by its place.
class LineLink {
  public:
    LineLink() {
        char name[] = "/tmp/XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            throw std::runtime_error("mkstemp failed");
        close(fd);
        path_ = name;
    }
    ~LineLink() { unlink(path_.c_str()); }
    LineLink(const LineLink &) = delete;
    LineLink &operator=(const LineLink &) = delete;

    const std::string &path() const { return path_; }

    // In one step, so the path never names nothing by accident: a new link beside the old
    // one, renamed over it.
    void PointAt(const std::string &target) {
        const std::string next = folder_.Path("next");
        if (symlink(target.c_str(), next.c_str()) != 0 || rename(next.c_str(), path_.c_str()) != 0)
            throw std::runtime_error("cannot point " + path_ + " at " + target);
    }
    // As when the adapter is unplugged: the path names a device that is not there.
    void PointAtNothing() { PointAt(folder_.Path("unplugged")); }

  private:
    TemporaryFolder folder_;
    std::string path_;
};

std::chrono::nanoseconds ProcessCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::string PointNumber(int point) {
    char number[12];
    std::snprintf(number, sizeof number, "%03d", point);
    return number;
}

// How the host takes the new line once it is there.
struct Reconnection {
    const char *name;
    std::vector<int32_t> operations; // each must be done
};

std::string NameOf(const ::testing::TestParamInfo<Reconnection> &info) { return info.param.name; }

// So the test's listed name carries the case's name, not its bytes.
void PrintTo(const Reconnection &reconnection, std::ostream *out) { *out << reconnection.name; }

class LineFault : public ::testing::TestWithParam<Reconnection> {};

TEST_P(LineFault, HangUpMidRecordThenANewLineBehindTheSamePathLosesNothingSentAfterIt) {
    constexpr int32_t kNumber = 62;
    const std::string client = ClientName(kNumber);
    LogCapture log;
    LineLink link;
    auto line = std::make_unique<PseudoTerminal>();
    link.PointAt(line->path());
    HostInstance instance;
    StartArgs start = StartRecord(link.path().c_str());
    ASSERT_EQ(Call(KEL_OP_START, instance.get(), &start, kNumber), KEL_RESULT_DONE);
    line->Send(AlarmOn("100"));
    ASSERT_TRUE(Eventually([&] { return ReadAddress(instance, "100") == KEL_POINT_ALARM; }));

    // Half a record, all of it taken by the driver, so the frame it began is bound to this
    // line; then the panel's side is gone, and so is the device behind the path.
    line->Send(AlarmOn("101").substr(0, KEL_FRAME_BYTES / 2));
    ASSERT_TRUE(Eventually([&] { return line->PendingTowardsDriver() == 0; }));
    line->CloseMaster();
    link.PointAtNothing();

    EXPECT_EQ(Call(KEL_OP_REOPEN, instance.get(), nullptr), KEL_RESULT_FAILED) << "nothing behind the path";
    EXPECT_EQ(WriteValue(instance, KEL_TAG_COMMAND_ACK, 0, 1), KEL_RESULT_FAILED) << "the line is hung up";

    // The receive thread goes on passing over a line that reports only its hang-up.
    const auto wallBefore = std::chrono::steady_clock::now();
    const auto cpuBefore = ProcessCpuTime();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto cpu = ProcessCpuTime() - cpuBefore;
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    const auto cpuMs = std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count();
    const auto wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
    std::printf("line gone: %lld ms of process CPU time in %lld ms\n", static_cast<long long>(cpuMs),
                static_cast<long long>(wallMs));
    RecordProperty("line_gone_cpu_ms", static_cast<int>(cpuMs));
    RecordProperty("line_gone_wall_ms", static_cast<int>(wallMs));
    EXPECT_LT(cpu, wall / 4) << "a thread spins while the line is gone";
    EXPECT_TRUE(ClientRegistered(client)) << "the receive thread ended";

    // The new line, behind the same path.
    auto fresh = std::make_unique<PseudoTerminal>();
    link.PointAt(fresh->path());
    for (int32_t operation : GetParam().operations) {
        ReconfigureArgs sameName{};
        link.path().copy(sameName.portName, sizeof sameName.portName - 1);
        EXPECT_EQ(Call(operation, instance.get(), operation == KEL_OP_RECONFIGURE ? &sameName : nullptr),
                  KEL_RESULT_DONE)
            << "operation " << operation;
    }
    ASSERT_TRUE(fresh->Exclusive()) << "the driver holds the new line";

    constexpr int kFirst = 200, kCount = 40;
    std::string records;
    for (int i = 0; i < kCount; ++i)
        records += AlarmOn(PointNumber(kFirst + i));
    fresh->Send(records);
    std::vector<int> missing;
    const bool allSeen = Eventually([&] {
        missing.clear();
        for (int i = 0; i < kCount; ++i) {
            if (ReadAddress(instance, PointNumber(kFirst + i).c_str()) != KEL_POINT_ALARM)
                missing.push_back(kFirst + i);
        }
        return missing.empty();
    });
    EXPECT_TRUE(allSeen) << missing.size() << " of " << kCount << " records lost, the first on point "
                         << (missing.empty() ? -1 : missing.front());
    EXPECT_EQ(ReadAddress(instance, "101"), 0) << "half a record is no record";
    fresh->Send(std::string(1, kPoll));
    EXPECT_EQ(fresh->Receive(2, kPatience), "~~");

    ASSERT_EQ(Driver().stopClient(client.c_str()), 0);
    ASSERT_EQ(Driver().waitRemoved(client.c_str(), static_cast<unsigned>(kPatience.count())), 0);
    EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr), KEL_RESULT_DONE);
    EXPECT_TRUE(log.WaitFor(kShutDownLine));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{kStartLine, "32 KelNF : Fail to send ~L", kShutDownLine}));
}

INSTANTIATE_TEST_SUITE_P(Reconnections, LineFault,
                         ::testing::Values(Reconnection{"Reopen", {KEL_OP_REOPEN}},
                                           Reconnection{"Reconfigure", {KEL_OP_RECONFIGURE}},
                                           Reconnection{"CloseThenReopen", {KEL_OP_CLOSE_PORT, KEL_OP_REOPEN}},
                                           Reconnection{"CloseThenReconfigure", {KEL_OP_CLOSE, KEL_OP_RECONFIGURE}}),
                         NameOf);

} // namespace
} // namespace kelnf::test
