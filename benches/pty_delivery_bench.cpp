// The floor under the line benchmark's latency: how late a pseudo-terminal hands bytes to a
// reader with no driver at all. A writer paces single bytes into the master at a baud rate's
// byte time, as panelsim does; a reader on the slave waits in poll and reads whatever is there,
// as the driver's read does. Each byte's delay is the time from its write to its read. Late
// bytes here are the platform's (the pseudo-terminal's hand-over and the threads' turns on the
// cores), and a gap longer than a read timeout cuts a record whatever driver reads the line.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"kelnf_pty_delivery_bench: how late a pseudo-terminal hands paced bytes to a reader, no driver"};
    unsigned baud = 57600;
    unsigned bytes = 40000;
    double lateMs = 10;
    std::string json;
    app.add_option("--baud", baud, "Pace of the writer, 10 bit times a byte")->capture_default_str();
    app.add_option("--bytes", bytes, "Bytes to send")->capture_default_str()->check(CLI::Range(1000u, 10000000u));
    app.add_option("--late-ms", lateMs, "Count the bytes read later than this")->capture_default_str();
    app.add_option("--json", json, "Write the figures to this file as JSON");
    CLI11_PARSE(app, argc, argv);

    int master = -1, slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    std::vector<Clock::time_point> written(bytes), read(bytes);
    unsigned gotBytes = 0; // fewer than sent only if the reader gave up waiting
    std::thread reader([&] {
        unsigned &got = gotBytes;
        unsigned char buffer[256];
        while (got < bytes) {
            pollfd ready = {slave, POLLIN, 0};
            if (poll(&ready, 1, 5000) <= 0)
                break;
            const ssize_t count = ::read(slave, buffer, sizeof buffer);
            if (count <= 0)
                break;
            const Clock::time_point now = Clock::now();
            for (ssize_t i = 0; i < count && got < bytes; ++i)
                read[got++] = now;
        }
    });
    const auto byteTime = std::chrono::nanoseconds(10'000'000'000LL / baud);
    Clock::time_point due = Clock::now();
    for (unsigned i = 0; i < bytes; ++i) {
        std::this_thread::sleep_until(due);
        written[i] = Clock::now();
        const unsigned char byte = static_cast<unsigned char>(i);
        if (write(master, &byte, 1) != 1) {
            std::perror("write");
            return 1;
        }
        due += byteTime;
    }
    reader.join();

    if (gotBytes == 0) {
        std::fprintf(stderr, "kelnf_pty_delivery_bench: the reader got no byte\n");
        return 1;
    }
    // Only the bytes read have a delay; a reader that gave up leaves the rest unread.
    std::vector<double> delays(gotBytes);
    for (unsigned i = 0; i < gotBytes; ++i)
        delays[i] = Milliseconds(read[i] - written[i]);
    std::sort(delays.begin(), delays.end());
    const auto at = [&](double share) { return delays[static_cast<std::size_t>(share * (gotBytes - 1))]; };
    const auto late = std::count_if(delays.begin(), delays.end(), [&](double delay) { return delay > lateMs; });
    std::printf("%u bytes at %u baud, from write to read: p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max %.3f ms; "
                "%ld later than %.0f ms\n",
                bytes, baud, at(0.5), at(0.99), at(0.999), delays.back(), static_cast<long>(late), lateMs);
    if (!json.empty()) {
        FILE *out = std::fopen(json.c_str(), "w");
        const int printed =
            out == nullptr
                ? -1
                : std::fprintf(out,
                               "{\"baud\": %u, \"bytes\": %u, \"bytes_read\": %u, \"p50_ms\": %.6f, \"p99_ms\": %.6f, "
                               "\"p999_ms\": %.6f, \"max_ms\": %.6f, \"late_ms\": %.6g, \"later\": %ld}\n",
                               baud, bytes, gotBytes, at(0.5), at(0.99), at(0.999), delays.back(), lateMs,
                               static_cast<long>(late));
        if (out == nullptr || printed < 0 || std::fclose(out) != 0) {
            std::fprintf(stderr, "kelnf_pty_delivery_bench: cannot write %s\n", json.c_str());
            return 1;
        }
    }
    close(master);
    close(slave);
    return 0;
}
