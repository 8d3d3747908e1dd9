// What quiet lines cost: receive threads on pseudo-terminals where the panel sends nothing,
// beside the floor of the same number of threads doing nothing but the host library's timed
// wait at the same tick, in the same run. Each figure is the process's CPU time over a window
// of wall time, as a share of one core, per thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instance/driver_instance.h"
#include "kelnf.h"
#include "orbkit.h"
#include "support/pseudo_terminal.h"

namespace {

using namespace kelnf;
using Clock = std::chrono::steady_clock;

constexpr auto kWindow = std::chrono::seconds(2);

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The share of one core the process used over the window, per thread.
double CorePercentPerThread(int threads) {
    const double cpuBefore = ProcessCpuSeconds();
    const Clock::time_point wallBefore = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    return 100.0 * cpu / wall / threads;
}

std::string ClientName(int number) {
    char name[KEL_CLIENT_NAME_BYTES];
    std::snprintf(name, sizeof name, KEL_CLIENT_NAME_FORMAT, number);
    return name;
}

void IdleReceiveThreads(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    OrbKitSetLogSink([](int, const char *, void *) {}, nullptr);
    std::vector<std::unique_ptr<test::PseudoTerminal>> lines;
    std::vector<std::unique_ptr<DriverInstance>> instances;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // past the threads' first pause
    double percent = 0;
    for (auto _ : state)
        percent = CorePercentPerThread(count);
    state.counters["core_percent_per_thread"] = percent;
    for (int number = 0; number < count; ++number)
        OrbKitStopClient(ClientName(number).c_str());
    for (int number = 0; number < count; ++number) {
        OrbKitWaitRemoved(ClientName(number).c_str(), 20000);
        DriverRequest request{instances[static_cast<std::size_t>(number)].get(), KEL_OP_CLOSE_PORT, number, 0, nullptr};
        KelMain(&request);
    }
}
BENCHMARK(IdleReceiveThreads)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void IdleTimedWaitFloor(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<std::thread> threads;
    for (int number = 0; number < count; ++number) {
        uint8_t client = 0;
        if (Orb5MkClient(ClientName(number).c_str(), 1, 0, &client) != 0) {
            state.SkipWithError("no client");
            break;
        }
        threads.emplace_back([client] {
            uint8_t message[ORBKIT_MESSAGE_BYTES];
            while (Orb5WaitMsg(client, message, 1) != 0) {
            }
            Orb5RmClient(client);
        });
    }
    double percent = 0;
    for (auto _ : state)
        percent = CorePercentPerThread(count);
    state.counters["core_percent_per_thread"] = percent;
    for (int number = 0; number < count; ++number)
        OrbKitStopClient(ClientName(number).c_str());
    for (std::thread &thread : threads)
        thread.join();
}
BENCHMARK(IdleTimedWaitFloor)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
