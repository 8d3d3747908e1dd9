// What kelhost serve's numbers rest on: one look at the whole status image through the loaded
// driver (what every poll period costs), and a Modbus client's read of all 1105 input
// registers over the loopback (9 requests, the most a request may carry being 125), alone and
// while another client holds a half-sent frame.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "kelhost/channel/driver_channel.h"
#include "kelhost/channel/driver_libraries.h"
#include "kelhost/channel/image_reading.h"
#include "kelhost/modbus/modbus_server.h"

namespace kelhost {
namespace {

void Look_WholeImageThroughKelMain(benchmark::State &state) {
    DriverLibraries libraries;
    std::string error;
    if (!LoadDriverLibraries(KELNF_DRIVER_PATH, libraries, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    DriverChannel channel(libraries, 1); // never started: reads work on the block alone
    ImageSnapshot snapshot;
    for (auto _ : state)
        benchmark::DoNotOptimize(TakeSnapshot(channel, snapshot));
}
BENCHMARK(Look_WholeImageThroughKelMain)->Unit(benchmark::kMicrosecond);

void ReadAllInputRegisters(benchmark::State &state, bool stalledNeighbour) {
    ModbusServerSettings settings;
    settings.port = 0;
    settings.everyUnitId = true;
    ModbusServer server(settings, [](const std::string &) {});
    server.AddUnit(kFirstUnitId, {}, [](const std::string &, uint16_t, const std::string &) { return 0; });
    std::string error;
    if (!server.Listen(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    ServedImage served;
    served.image.points[45] = 0x0001;
    server.Publish(kFirstUnitId, served);
    server.Start();

    int neighbour = -1;
    if (stalledNeighbour) {
        neighbour = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server.boundPort()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const uint8_t halfFrame[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04};
        if (connect(neighbour, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            send(neighbour, halfFrame, sizeof halfFrame, 0) != sizeof halfFrame)
            state.SkipWithError("the stalled neighbour could not connect");
    }
    modbus_t *client = modbus_new_tcp("127.0.0.1", server.boundPort());
    if (modbus_connect(client) != 0) {
        state.SkipWithError("cannot connect");
    } else {
        uint16_t registers[kInputRegisterCount];
        for (auto _ : state)
            for (int first = 0; first < kInputRegisterCount; first += MODBUS_MAX_READ_REGISTERS) {
                int count = std::min(MODBUS_MAX_READ_REGISTERS, kInputRegisterCount - first);
                if (modbus_read_input_registers(client, first, count, registers + first) != count) {
                    state.SkipWithError(modbus_strerror(errno));
                    break;
                }
            }
    }
    modbus_close(client);
    modbus_free(client);
    if (neighbour >= 0)
        close(neighbour);
    server.Stop();
}

void Modbus_ReadAllInputRegisters(benchmark::State &state) { ReadAllInputRegisters(state, false); }
BENCHMARK(Modbus_ReadAllInputRegisters)->Unit(benchmark::kMicrosecond);

// The neighbour's frame is cut short for as long as the run lasts only if it is shorter than
// the half-second limit between a frame's bytes; either way it must cost the reader nothing.
void Modbus_ReadAllInputRegistersBesideAStalledClient(benchmark::State &state) {
    ReadAllInputRegisters(state, true);
}
BENCHMARK(Modbus_ReadAllInputRegistersBesideAStalledClient)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace kelhost
