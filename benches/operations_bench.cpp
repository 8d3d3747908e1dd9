// The driver's hot paths: what a host's calls cost through KelMain, each next to the least the same work could cost,
// in the same run, so the ratio holds on a noisy machine: a tag read against a direct read of
// the word, a write against a direct atomic OR, an address check against a bare three-digit
// parse, a record's interpretation against copying it, and the G summary against one plain
// walk over the words it reads.
#include <atomic>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "instance/driver_instance.h"
#include "kelnf.h"
#include "panel/record_interpretation.h"

namespace kelnf {
namespace {

// A host calls KelMain through the address it looked up in the library.
using EntryPoint = int32_t (*)(DriverRequest *);

struct Host {
    EntryPoint volatile entry = KelMain;
    std::unique_ptr<DriverInstance> instance = std::make_unique<DriverInstance>();
    TagValue value{0, 0x02};
    TagAccess access{};

    Host() {
        access.type = KEL_TAG_POINT;
        access.index = 123;
        access.value = &value;
    }
    int32_t Call(int32_t operation, void *args) {
        DriverRequest request{instance.get(), operation, 0, 0, args};
        return entry(&request);
    }
};

void Read_KelMain(benchmark::State &state) {
    Host host;
    for (auto _ : state)
        benchmark::DoNotOptimize(host.Call(KEL_OP_READ, &host.access));
}
BENCHMARK(Read_KelMain);

void Read_DirectArrayRead(benchmark::State &state) {
    Host host;
    volatile int32_t index = 123; // as a request carries it, unknown to the compiler
    for (auto _ : state)
        benchmark::DoNotOptimize(host.instance->image.points[index]);
}
BENCHMARK(Read_DirectArrayRead);

// The least any entry point can cost a host: a call through the address it looked up, to a
// function that takes the same request, checks the index and reads the word. Operation 5 is
// held against this floor; the inline read above shows what the call itself costs.

__attribute__((noinline)) int32_t ReadWordOnly(DriverRequest *request) {
    auto &instance = *static_cast<DriverInstance *>(request->instance);
    auto &access = *static_cast<TagAccess *>(request->args);
    if (access.index < 0 || access.index >= kPointWords)
        return KEL_RESULT_REFUSED;
    access.value->value = std::atomic_ref<uint16_t>(instance.image.points[access.index]).load(std::memory_order_relaxed);
    return KEL_RESULT_DONE;
}

void Read_CallReadingTheWordOnly(benchmark::State &state) {
    Host host;
    host.entry = ReadWordOnly;
    for (auto _ : state)
        benchmark::DoNotOptimize(host.Call(KEL_OP_READ, &host.access));
}
BENCHMARK(Read_CallReadingTheWordOnly);

void Write_KelMain(benchmark::State &state) {
    Host host;
    for (auto _ : state)
        benchmark::DoNotOptimize(host.Call(KEL_OP_WRITE, &host.access));
}
BENCHMARK(Write_KelMain);

void Write_DirectAtomicOr(benchmark::State &state) {
    Host host;
    volatile int32_t index = 123;
    for (auto _ : state)
        std::atomic_ref<uint16_t>(host.instance->image.points[index]).fetch_or(2, std::memory_order_relaxed);
}
BENCHMARK(Write_DirectAtomicOr);

void CheckAddress_KelMain(benchmark::State &state) {
    Host host;
    TagAddress address{};
    address.text = "123";
    for (auto _ : state)
        benchmark::DoNotOptimize(host.Call(KEL_OP_CHECK_ADDRESS, &address));
}
BENCHMARK(CheckAddress_KelMain);

// The addresses a host subscribes are of every form, valid or not.
void CheckAddress_MixedForms(benchmark::State &state) {
    Host host;
    const char *const texts[] = {"123", "t05", "!G", "bad"};
    TagAddress address{};
    std::size_t next = 0;
    for (auto _ : state) {
        address.text = texts[next++ % 4];
        benchmark::DoNotOptimize(host.Call(KEL_OP_CHECK_ADDRESS, &address));
    }
}
BENCHMARK(CheckAddress_MixedForms);

void CheckAddress_BareDigits(benchmark::State &state) {
    const char *volatile text = "123";
    for (auto _ : state) {
        const char *digits = text;
        benchmark::DoNotOptimize((digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0'));
    }
}
BENCHMARK(CheckAddress_BareDigits);

void FillAlarmRecord(uint8_t *rx) {
    rx[0] = 0x1B;
    std::memset(rx + 1, ' ', 85);
    std::memcpy(rx + 4, "ALARM:", 6);
    std::memcpy(rx + 11, "MONITOR", 7);
    std::memcpy(rx + 81, "123", 3);
}

void Record_Interpret(benchmark::State &state) {
    auto instance = std::make_unique<DriverInstance>();
    FillAlarmRecord(instance->rx);
    for (auto _ : state) {
        InterpretRecord(instance->rx, instance->image);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Record_Interpret);

void Record_Copy(benchmark::State &state) {
    auto instance = std::make_unique<DriverInstance>();
    FillAlarmRecord(instance->rx);
    uint8_t copy[86];
    for (auto _ : state) {
        std::memcpy(copy, instance->rx, sizeof copy);
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Record_Copy);

void Summary_ImageSummary(benchmark::State &state) {
    auto instance = std::make_unique<DriverInstance>();
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageSummary(instance->image));
}
BENCHMARK(Summary_ImageSummary);

void Summary_PlainWalk(benchmark::State &state) {
    auto instance = std::make_unique<DriverInstance>();
    for (auto _ : state) {
        unsigned any = 0;
        for (int index = 0; index < KEL_POINT_COUNT; ++index)
            any |= instance->image.points[index];
        for (int index = 0; index < KEL_TROUBLE_COUNT; ++index)
            any |= instance->image.troubles[index];
        benchmark::DoNotOptimize(any);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Summary_PlainWalk);

} // namespace
} // namespace kelnf
