// What quiet lines cost: receive threads on pseudo-terminals where the panel sends nothing,
// beside the floor of the same number of threads doing nothing but the host library's timed
// wait at the same tick. Both groups run at the same time in one process, and each thread's
// own CPU time is read from the kernel's scheduler statistics, so whatever else the machine
// is doing falls on both groups alike and their ratio holds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "instance/driver_instance.h"
#include "kelnf.h"
#include "orbkit.h"
#include "support/pseudo_terminal.h"

namespace {

using namespace kelnf;

constexpr auto kWindow = std::chrono::seconds(4);
// The tick both groups wait at, set here and recorded beside the figures, so the report
// states the tick that was measured rather than assuming the library's default.
constexpr unsigned kTickMs = 5;

std::set<pid_t> ThreadsOfThisProcess() {
    std::set<pid_t> threads;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return threads;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] != '.')
            threads.insert(static_cast<pid_t>(std::stol(entry->d_name)));
    }
    closedir(tasks);
    return threads;
}

// Nanoseconds the thread has run, as the scheduler counts them.
long long RunNanoseconds(pid_t thread) {
    std::ifstream stats("/proc/self/task/" + std::to_string(thread) + "/schedstat");
    long long running = 0;
    stats >> running;
    return running;
}

long long RunNanoseconds(const std::vector<pid_t> &threads) {
    long long total = 0;
    for (pid_t thread : threads)
        total += RunNanoseconds(thread);
    return total;
}

std::string ClientName(int number) {
    char name[KEL_CLIENT_NAME_BYTES];
    std::snprintf(name, sizeof name, KEL_CLIENT_NAME_FORMAT, number);
    return name;
}

// Receive threads take client numbers 0 to 99; the floor's threads take names of their own.
std::string FloorClientName(int number) { return "floor " + std::to_string(number); }

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void QuietLines_ReceiveThreadsBesideTimedWaitFloor(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    RaiseDescriptorLimit();
    OrbKitSetTick(kTickMs);
    OrbKitSetLogSink([](int, const char *, void *) {}, nullptr);

    std::vector<std::unique_ptr<test::PseudoTerminal>> lines;
    std::vector<std::unique_ptr<DriverInstance>> instances;
    const std::set<pid_t> before = ThreadsOfThisProcess();
    for (int number = 0; number < count; ++number) {
        lines.push_back(std::make_unique<test::PseudoTerminal>());
        instances.push_back(std::make_unique<DriverInstance>());
        StartArgs args{};
        std::memcpy(args.portName, lines.back()->portName().c_str(), lines.back()->portName().size() + 1);
        args.enable = 1;
        args.readTimeout = 4;
        args.line = {9600, 8, 0, 0};
        DriverRequest request{instances.back().get(), KEL_OP_START, number, 0, &args};
        if (KelMain(&request) != KEL_RESULT_DONE) {
            state.SkipWithError("start failed");
            return;
        }
    }
    std::vector<pid_t> receiveThreads;
    for (pid_t thread : ThreadsOfThisProcess())
        if (before.count(thread) == 0)
            receiveThreads.push_back(thread);

    std::vector<pid_t> floorThreads(static_cast<std::size_t>(count));
    std::vector<std::thread> floor;
    for (int number = 0; number < count; ++number) {
        uint8_t client = 0;
        if (Orb5MkClient(FloorClientName(number).c_str(), 1, 0, &client) != 0) {
            state.SkipWithError("no client for the floor");
            break;
        }
        floor.emplace_back([client, &tid = floorThreads[static_cast<std::size_t>(number)]] {
            tid = gettid();
            uint8_t message[ORBKIT_MESSAGE_BYTES];
            while (Orb5WaitMsg(client, message, 1) != 0) {
            }
            Orb5RmClient(client);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // past the receive threads' first pause

    double driverPercent = 0, floorPercent = 0;
    for (auto _ : state) {
        const long long driverBefore = RunNanoseconds(receiveThreads);
        const long long floorBefore = RunNanoseconds(floorThreads);
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const double wall = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wallBefore).count());
        driverPercent = 100.0 * static_cast<double>(RunNanoseconds(receiveThreads) - driverBefore) / wall /
                        static_cast<double>(receiveThreads.size());
        floorPercent = 100.0 * static_cast<double>(RunNanoseconds(floorThreads) - floorBefore) / wall /
                       static_cast<double>(count);
    }
    state.counters["tick_ms"] = kTickMs;
    state.counters["window_seconds"] = static_cast<double>(kWindow.count());
    state.counters["receive_threads"] = static_cast<double>(receiveThreads.size());
    state.counters["driver_core_percent_per_thread"] = driverPercent;
    state.counters["floor_core_percent_per_thread"] = floorPercent;
    state.counters["ratio_to_floor"] = floorPercent > 0 ? driverPercent / floorPercent : 0;

    for (int number = 0; number < count; ++number) {
        OrbKitStopClient(ClientName(number).c_str());
        OrbKitStopClient(FloorClientName(number).c_str());
    }
    for (std::thread &thread : floor)
        thread.join();
    for (int number = 0; number < count; ++number) {
        OrbKitWaitRemoved(ClientName(number).c_str(), 20000);
        DriverRequest request{instances[static_cast<std::size_t>(number)].get(), KEL_OP_CLOSE_PORT, number, 0, nullptr};
        KelMain(&request);
    }
}
BENCHMARK(QuietLines_ReceiveThreadsBesideTimedWaitFloor)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
