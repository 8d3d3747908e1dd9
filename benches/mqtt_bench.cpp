// kelhost serve publishing a site on MQTT, measured from the line to a subscriber: a Mosquitto
// broker on a free loopback port, one serve --config with its panels on pseudo-terminals, and
// a libmosquitto subscriber in this program that stamps each event as it comes.
//
//   latency  records one at a time, spread over the panels and over the look period, each
//            timed from its last byte written on the line until its event reaches the
//            subscriber: p50 and p99 against the record's own line time
//   stream   every panel streaming records flat out at once: events a second through the one
//            gateway against the lines' combined record rate, and every event accounted for
//
// Both run on the same serve, latency first. The JSON goes to the report's MQTT rows.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "line/line_channel.h"
#include "line/record_mix.h"
#include "line/summary.h"
#include "panelsim/panel_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using linebench::JsonObject;

// Latency divides its p50 and p99 by LineSeconds over this many bytes, while Stream takes its line
// time from the planned frame's own size.
constexpr std::size_t kRecordBytes = 85; // the record's own line time is taken over these
// The site name goes both into the site file written for serve and into the subscriber's topic
// filters, so serve's topics match the subscription only while both come from this one constant.
const char *kSite = "bench";

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back; the
// probe is closed before returning so the broker can bind the same number. Returns -1 when bind or
// getsockname fails.
int FreeLoopbackPort() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
}

// A connect that succeeds means something listens on the loopback port; main polls this until the
// broker is up.
bool Accepts(int port) {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(probe);
    return ok;
}

// A program of its own, its output to `log`; stopped with SIGTERM when this ends.
class Child {
  public:
    // Start returns true as soon as fork succeeds: a program that execv cannot run (it does not
    // search PATH, so arguments[0] must be a path) ends the child with status 127, seen only later
    // through Running.
    bool Start(const std::vector<std::string> &arguments, const std::string &log) {
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            // The child's stdout and stderr both go to the truncated log; if it cannot be opened,
            // the child keeps the parent's.
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            // execv wants a null-terminated array of char pointers; the strings stay owned by
            // `arguments` until execv replaces the child's image.
            std::vector<char *> argv;
            for (const std::string &argument : arguments)
                argv.push_back(const_cast<char *>(argument.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return true;
    }
    // WNOHANG returns 0 while the child still runs; once it has exited this call reaps it, and
    // later waitpid calls return -1 rather than 0, so Stop skips its waits.
    bool Running() {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }
    // SIGTERM first, then up to 100 checks 50 ms apart (about 5 s) before SIGKILL and a blocking
    // wait; resetting pid_ makes a second Stop, such as the destructor's, do nothing.
    void Stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    ~Child() { Stop(); }

  private:
    pid_t pid_ = -1;
};

// One event as the subscriber got it.
struct Arrival {
    uint64_t sequence = 0;
    std::string kind;
    // Stays 1 for ordinary events; Stream sums it over gap and lost events to tell how many
    // records they stand for.
    uint64_t covers = 1; // a gap's count, a lost entry's lost
    // The instant the message reached the callback, set against the instant the record's last byte
    // was written.
    Clock::time_point at;
};

// The subscriber: every event of the site, stamped as libmosquitto's thread hands it over.
class Subscriber {
  public:
    // One arrival list per panel, indexed by panel number minus one; the count is fixed here and
    // kept by TakeAll.
    explicit Subscriber(std::size_t panels) : arrivals_(panels) {}
    // Disconnecting first, then mosquitto_loop_stop without force waits for the network thread to
    // end before the client is destroyed.
    ~Subscriber() {
        if (client_ != nullptr) {
            mosquitto_disconnect(client_);
            mosquitto_loop_stop(client_, false);
            mosquitto_destroy(client_);
        }
    }

    bool Start(int port) {
        // Passing `this` as user data lets the capture-free lambdas below reach this Subscriber;
        // clean session true means the broker keeps no state for this client id between
        // connections.
        client_ = mosquitto_new("kelnf-mqtt-bench", true, this);
        if (client_ == nullptr)
            return false;
        // Subscribing in the connect callback, only when rc is 0, renews both subscriptions after
        // each successful connect, at QoS 1; the `+` matches one panel level such as p07.
        mosquitto_connect_callback_set(client_, [](mosquitto *client, void *, int rc) {
            if (rc == 0) {
                mosquitto_subscribe(client, nullptr, (std::string("kelnf/") + kSite + "/+/event").c_str(), 1);
                mosquitto_subscribe(client, nullptr, (std::string("kelnf/") + kSite + "/status").c_str(), 1);
            }
        });
        mosquitto_message_callback_set(client_, [](mosquitto *, void *self, const mosquitto_message *message) {
            static_cast<Subscriber *>(self)->Take(message);
        });
        // Callbacks are set before connecting so the first connection's reply is handled;
        // loop_start runs libmosquitto's network thread, which is the thread that calls Take.
        return mosquitto_connect(client_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
               mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
    }

    // False if no "online" status arrives within `limit`; the predicate guards against spurious
    // wakeups.
    bool WaitOnline(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, limit, [this] { return online_; });
    }
    // Waits until panel `panel` has an event numbered `sequence` or later; its arrival if so.
    bool WaitFor(std::size_t panel, uint64_t sequence, std::chrono::milliseconds limit, Arrival &arrival) {
        // The predicate scans the panel's list for an arrival with exactly this sequence number
        // and copies it out; it reruns on each notify from Take, so each wait costs a pass over
        // that panel's arrivals.
        std::unique_lock<std::mutex> hold(lock_);
        auto found = [&] {
            for (const Arrival &one : arrivals_[panel])
                if (one.sequence == sequence) {
                    arrival = one;
                    return true;
                }
            return false;
        };
        return changed_.wait_for(hold, limit, found);
    }
    // Totals arrivals across panels, gap, lost and duplicate events included; Stream compares it
    // with the records it sent.
    std::size_t Count() {
        std::lock_guard<std::mutex> hold(lock_);
        std::size_t count = 0;
        for (const auto &panel : arrivals_)
            count += panel.size();
        return count;
    }
    // Swapping in a fresh vector of the same panel count empties every list at once while Take can
    // still index arrivals_[number - 1].
    std::vector<std::vector<Arrival>> TakeAll() {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::vector<Arrival>> all(arrivals_.size());
        all.swap(arrivals_);
        return all;
    }

  private:
    void Take(const mosquitto_message *message) {
        // Stamped before the lock is taken, so waiting for the lock does not add to a measured
        // latency.
        const Clock::time_point now = Clock::now();
        const std::string topic = message->topic;
        const std::string payload(static_cast<const char *>(message->payload),
                                  static_cast<std::size_t>(message->payloadlen));
        std::lock_guard<std::mutex> hold(lock_);
        // Any topic ending in /status sets online_ to whether the payload is exactly "online"; any
        // other status payload counts as offline.
        if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/status") == 0) {
            online_ = payload == "online";
            changed_.notify_all();
            return;
        }
        // kelnf/bench/pNN/event
        const std::size_t p = topic.find("/p");
        // The digits after the first "/p" give the panel number: for kelnf/bench/p07/event,
        // strtoul reads 7 and stops at the slash, so the arrival goes to arrivals_[6].
        const std::size_t number = p == std::string::npos ? 0 : std::strtoul(topic.c_str() + p + 2, nullptr, 10);
        // Panel 0, an unparsed number, or one past the panels in use is dropped.
        if (number == 0 || number > arrivals_.size())
            return;
        Arrival arrival;
        arrival.at = now;
        // The payload is searched as text, not parsed as JSON; 11 is the length of "sequence":
        // with quotes and colon, so strtoull starts at the number, and a missing field leaves
        // sequence 0.
        const std::size_t sequence = payload.find("\"sequence\":");
        if (sequence != std::string::npos)
            arrival.sequence = std::strtoull(payload.c_str() + sequence + 11, nullptr, 10);
        // 8 is the length of "kind":" so the substring runs from the value's first character up to
        // its closing quote.
        const std::size_t kind = payload.find("\"kind\":\"");
        if (kind != std::string::npos)
            arrival.kind = payload.substr(kind + 8, payload.find('"', kind + 8) - kind - 8);
        // Both keys are tried in turn, so a payload carrying both would keep the lost value.
        for (const char *key : {"\"count\":", "\"lost\":"})
            if (const std::size_t at = payload.find(key); at != std::string::npos)
                arrival.covers = std::strtoull(payload.c_str() + at + std::strlen(key), nullptr, 10);
        arrivals_[number - 1].push_back(arrival);
        changed_.notify_all();
    }

    mosquitto *client_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    bool online_ = false;
    std::vector<std::vector<Arrival>> arrivals_;
};

// Zero-pads to two digits: index 0 gives p01, index 9 gives p10, index 99 gives p100; the same
// name goes into the site file and, read back by Take, picks the panel's list.
std::string PanelName(std::size_t index) {
    const std::string number = std::to_string(index + 1);
    return "p" + std::string(number.size() < 2 ? 1 : 0, '0') + number;
}

bool WriteSite(const std::string &path, const std::vector<std::unique_ptr<panelsim::PanelLine>> &lines,
               unsigned baud) {
    std::ofstream file(path);
    // Each panel's port is the slave side of its pseudo-terminal, its unit id its position plus
    // one; serve's Modbus listener is given port 0.
    file << "[site]\nname = \"" << kSite << "\"\nmodbus = \"127.0.0.1:0\"\n";
    for (std::size_t i = 0; i < lines.size(); ++i)
        file << "\n[[panel]]\nname = \"" << PanelName(i) << "\"\nport = \"" << lines[i]->slavePath()
             << "\"\nunit_id = " << i + 1 << "\nbaud = " << baud << "\nwatchdog = 0\n";
    // good() reports whether every write so far succeeded; the file is flushed as it closes on
    // return.
    return file.good();
}

// Records one at a time, each on the next panel in turn, after a pause drawn from 0 to one
// look period so records land anywhere in the period.
int Latency(std::vector<std::unique_ptr<panelsim::PanelLine>> &lines, Subscriber &subscriber, std::size_t count,
            unsigned baud, unsigned pollMs, unsigned seed, std::vector<uint64_t> &sequences, JsonObject &out) {
    // Seeded so pauses repeat from run to run; the pause is drawn in microseconds over one look
    // period, 0 to 50000 at the default 50 ms.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause(0, static_cast<int>(pollMs * 1000));
    const std::vector<linebench::PlannedRecord> plan = linebench::PlanRecords(seed, count, 0.0);
    std::vector<double> latency;
    std::size_t lost = 0;
    // Ten bit times per byte: at 57600 baud, 10e9 / 57600 gives 173611 ns, about 0.17 ms a byte.
    const auto byteTime = std::chrono::nanoseconds(10'000'000'000LL / baud);
    for (std::size_t i = 0; i < count; ++i) {
        // Round robin: with 64 panels and 400 records, panels p01 to p16 get seven records and the
        // rest six.
        const std::size_t panel = i % lines.size();
        // Paced here, a byte each byte time (the lines are unpaced for streaming).
        const std::string &frame = plan[i].frame;
        // Each byte is due one byte time after the previous was due, not after it was sent, so a
        // late wakeup is not carried into the following bytes.
        Clock::time_point due = Clock::now();
        for (const char byte : frame) {
            std::this_thread::sleep_until(due);
            lines[panel]->Send(std::string(1, byte));
            due += byteTime;
        }
        const Clock::time_point lastByte = Clock::now();
        // This expects serve to number each panel's events 1, 2, 3 in the order its records were
        // sent; Stream continues from these counts.
        const uint64_t sequence = ++sequences[panel];
        Arrival arrival;
        // A record whose event has not come within 3 s counts as not seen and adds no latency
        // sample.
        if (subscriber.WaitFor(panel, sequence, std::chrono::milliseconds(3000), arrival))
            latency.push_back(Seconds(arrival.at - lastByte));
        else
            ++lost;
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    }
    const double line = linebench::LineSeconds(kRecordBytes, baud);
    // Both percentiles are 0 when no record was seen, so the printed ratios are then 0 as well.
    const double p50 = linebench::Percentile(latency, 50), p99 = linebench::Percentile(latency, 99);
    std::printf("latency: %zu records at %u baud, look every %u ms: p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
                "the record's line time %.2f ms: p50 %.2fx, p99 %.2fx; %zu not seen\n",
                count, baud, pollMs, p50 * 1e3, p99 * 1e3, linebench::Largest(latency) * 1e3, line * 1e3, p50 / line,
                p99 / line, lost);
    out.Add("records", static_cast<unsigned long>(count))
        .Add("seen", static_cast<unsigned long>(latency.size()))
        .Add("baud", baud)
        .Add("poll_ms", pollMs)
        .Add("line_ms", line * 1e3)
        .Add("p50_ms", p50 * 1e3)
        .Add("p99_ms", p99 * 1e3)
        .Add("max_ms", linebench::Largest(latency) * 1e3)
        .Add("p50_over_line", p50 / line)
        .Add("p99_over_line", p99 / line);
    // Any unseen record makes the run's result 1.
    return lost == 0 ? 0 : 1;
}

// Every panel flat out: each panel's frames back to back, `chunk` bytes at a time, each chunk
// written to every line when its line time at `baud` has passed.
int Stream(std::vector<std::unique_ptr<panelsim::PanelLine>> &lines, Subscriber &subscriber, double seconds,
           unsigned baud, std::size_t chunk, unsigned seed, std::vector<uint64_t> &sequences, JsonObject &out) {
    const std::size_t panels = lines.size();
    // The frame size comes from one planned record and is taken to hold for every record, since
    // record i's bytes are located at i times frameBytes in the stream.
    const std::vector<linebench::PlannedRecord> first = linebench::PlanRecords(seed, 1, 0.0);
    const std::size_t frameBytes = first[0].frame.size();
    // Enough records that one panel's stream fills `seconds` of line time at `baud`, rounded down.
    const std::size_t records = static_cast<std::size_t>(seconds / linebench::LineSeconds(frameBytes, baud));
    // seed + 1 gives a plan different from the latency run's.
    const std::vector<linebench::PlannedRecord> plan = linebench::PlanRecords(seed + 1, records, 0.0);
    std::string stream;
    for (const auto &record : plan)
        stream += record.frame;
    // Chunk is kept between 1 and the stream's length; an empty stream still gives 1, and the loop
    // below then writes nothing.
    chunk = std::max<std::size_t>(1, std::min(chunk, stream.size()));
    // A chunk's line time: 16 bytes at 57600 baud is 16 × 10e9 / 57600 ns, about 2.78 ms.
    const auto chunkTime = std::chrono::nanoseconds(static_cast<long long>(chunk * 10'000'000'000ULL / baud));
    std::vector<Clock::time_point> lastByte(records); // the same on every panel: one writer
    // Events here are numbered after the latency run's, so sequence before[panel] + 1 is this
    // stream's record 0.
    const std::vector<uint64_t> before = sequences;
    subscriber.TakeAll(); // what came before is the latency run's

    const Clock::time_point began = Clock::now();
    Clock::time_point due = began;
    std::size_t slowChunks = 0;
    // Chunks go out on a fixed schedule from `began`, every line getting the same bytes in turn.
    for (std::size_t from = 0; from < stream.size(); from += chunk) {
        std::this_thread::sleep_until(due);
        // A chunk counts as slow when its wakeup comes more than one chunk time after it was due.
        if (Clock::now() - due > chunkTime)
            ++slowChunks;
        const std::string bytes = stream.substr(from, chunk);
        for (auto &line : lines)
            line->Send(bytes);
        const Clock::time_point written = Clock::now();
        // Stamps each record whose last byte falls in this chunk: with 20-byte frames and 16-byte
        // chunks, the chunk from 16 covers bytes 16 to 31, so record 0 (ending at byte 19) is
        // stamped and record 1 (ending at 39) waits for the chunk from 32.
        for (std::size_t end = from / frameBytes; end < records && (end + 1) * frameBytes <= from + bytes.size(); ++end)
            if ((end + 1) * frameBytes > from)
                lastByte[end] = written;
        due += chunkTime;
    }
    const Clock::time_point sent = Clock::now();
    // Every event, or 10 s without one more.
    const std::size_t expected = panels * records;
    // The wait ends once every event has come or after 100 checks 100 ms apart with no new
    // arrival; any growth resets stillFor.
    std::size_t count = subscriber.Count(), stillFor = 0;
    while (count < expected && stillFor < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::size_t now = subscriber.Count();
        stillFor = now == count ? stillFor + 1 : 0;
        count = now;
    }
    const std::vector<std::vector<Arrival>> arrivals = subscriber.TakeAll();
    std::size_t events = 0, duplicates = 0, gaps = 0, gapsOrLost = 0, toldOf = 0;
    std::vector<double> latency;
    Clock::time_point last = began;
    for (std::size_t panel = 0; panel < panels; ++panel) {
        std::map<uint64_t, bool> seen;
        for (const Arrival &arrival : arrivals[panel]) {
            // Gap and lost events are counted apart from records: they add neither to events nor
            // to latency, and covers sums how many records they tell of.
            if (arrival.kind == "gap" || arrival.kind == "lost") {
                ++gapsOrLost;
                gaps += arrival.kind == "gap";
                toldOf += arrival.covers;
                continue;
            }
            // A sequence already seen on this panel is a duplicate and is skipped.
            if (seen.count(arrival.sequence) != 0) {
                ++duplicates;
                continue;
            }
            seen[arrival.sequence] = true;
            ++events;
            // `last` moves only with distinct events, so the rate's span ends at the latest first
            // arrival.
            last = std::max(last, arrival.at);
            // index is unsigned, so a sequence at or below before[panel] wraps; the check on the
            // next line keeps such arrivals, and ones past `records`, out of the latency samples.
            const uint64_t index = arrival.sequence - before[panel] - 1;
            if (arrival.sequence > before[panel] && index < records)
                latency.push_back(Seconds(arrival.at - lastByte[index]));
        }
        // The panel's count moves on by every record sent, whether or not its events arrived.
        sequences[panel] = before[panel] + records;
    }
    // The lines' combined record rate: each panel delivers one frame per frame line time.
    const double lineRate = static_cast<double>(panels) / linebench::LineSeconds(frameBytes, baud);
    const double span = Seconds(last - began);
    // Events per second from the start of sending to the last distinct arrival; 0 if none came.
    const double rate = span > 0 ? static_cast<double>(events) / span : 0;
    const double p50 = linebench::Percentile(latency, 50), p99 = linebench::Percentile(latency, 99);
    std::printf("stream: %zu panels at %u baud, %zu records each in %.2f s (%zu chunks late): %zu of %zu events "
                "in %.2f s, %.0f events/s against the lines' %.0f records/s: %.3fx; %zu duplicates, %zu gap or "
                "lost events telling of %zu; latency p50 %.2f ms, p99 %.2f ms\n",
                panels, baud, records, Seconds(sent - began), slowChunks, events, expected, span, rate, lineRate,
                rate / lineRate, duplicates, gapsOrLost, toldOf, p50 * 1e3, p99 * 1e3);
    out.Add("panels", static_cast<unsigned long>(panels))
        .Add("baud", baud)
        .Add("records_per_panel", static_cast<unsigned long>(records))
        .Add("chunk_bytes", static_cast<unsigned long>(chunk))
        .Add("sent", static_cast<unsigned long>(expected))
        .Add("events", static_cast<unsigned long>(events))
        .Add("duplicates", static_cast<unsigned long>(duplicates))
        .Add("gap_or_lost_events", static_cast<unsigned long>(gapsOrLost))
        .Add("gap_events", static_cast<unsigned long>(gaps))
        .Add("told_of", static_cast<unsigned long>(toldOf))
        .Add("send_seconds", Seconds(sent - began))
        .Add("slow_chunks", static_cast<unsigned long>(slowChunks))
        .Add("seconds", span)
        .Add("events_per_second", rate)
        .Add("line_records_per_second", lineRate)
        .Add("ratio_to_lines", rate / lineRate)
        .Add("p50_ms", p50 * 1e3)
        .Add("p99_ms", p99 * 1e3);
    // Only distinct ordinary events are compared with the total sent, so gap, lost and duplicate
    // events never make up a shortfall.
    return events == expected ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"kelnf_mqtt_bench: kelhost serve on MQTT, from the line to a subscriber"};
    std::string kelhost = KELNF_KELHOST_PATH, mosquittoPath = "/usr/sbin/mosquitto", json, work;
    unsigned baud = 57600, pollMs = 50, seed = 20261213;
    std::size_t panels = 64, latencyRecords = 400, chunk = 16;
    double seconds = 10;
    app.add_option("--kelhost", kelhost, "The kelhost to run")->capture_default_str();
    app.add_option("--mosquitto", mosquittoPath, "The broker to run")->capture_default_str();
    app.add_option("--panels", panels, "Panels in the site, each on its own pseudo-terminal")->capture_default_str();
    app.add_option("--baud", baud, "Their rate")->capture_default_str();
    app.add_option("--poll-ms", pollMs, "serve's look period")->capture_default_str();
    app.add_option("--latency-records", latencyRecords, "Records sent one at a time")->capture_default_str();
    app.add_option("--seconds", seconds, "Line time of each panel's stream")->capture_default_str();
    app.add_option("--chunk", chunk, "Bytes written to a line at a time while streaming")->capture_default_str();
    app.add_option("--seed", seed, "Seed of the records")->capture_default_str();
    app.add_option("--work", work, "Folder for the site file, broker configuration and logs (default: a new one "
                                   "under /tmp)");
    app.add_option("--json", json, "Write the figures to this file as JSON");
    CLI11_PARSE(app, argc, argv);
    // The panel count is held to 1 to 100, and 64 is the usage-error exit code.
    if (panels < 1 || panels > 100) {
        std::fprintf(stderr, "kelnf_mqtt_bench: --panels is 1 to 100\n");
        return 64;
    }
    if (work.empty()) {
        // mkdtemp replaces the six X's in place and creates the folder, which is left in place
        // after the run.
        char folder[] = "/tmp/kelnf-mqtt-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            std::perror("kelnf_mqtt_bench: mkdtemp");
            return 2;
        }
        work = folder;
    }

    const int port = FreeLoopbackPort();
    {
        std::ofstream conf(work + "/mosquitto.conf");
        // The broker listens only on the chosen loopback port, needs no login and keeps nothing on
        // disk; its errors and warnings go to stderr, which Child sends to mosquitto.log.
        conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
             << "max_queued_messages 0\nlog_dest stderr\nlog_type error\nlog_type warning\n";
    }
    Child broker;
    if (!broker.Start({mosquittoPath, "-c", work + "/mosquitto.conf"}, work + "/mosquitto.log")) {
        std::fprintf(stderr, "kelnf_mqtt_bench: cannot start %s\n", mosquittoPath.c_str());
        return 2;
    }
    // Up to 100 tries 50 ms apart, about 5 s, for the broker to accept.
    for (int i = 0; i < 100 && !Accepts(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Running is checked too, so a broker that exited is reported even if something else answers
    // on the port.
    if (!broker.Running() || !Accepts(port)) {
        std::fprintf(stderr, "kelnf_mqtt_bench: the broker did not start (%s/mosquitto.log)\n", work.c_str());
        return 2;
    }

    // The lines are made before the site file because each panel's port entry is its line's slave
    // path.
    std::vector<std::unique_ptr<panelsim::PanelLine>> lines;
    for (std::size_t i = 0; i < panels; ++i)
        lines.push_back(std::make_unique<panelsim::PanelLine>("", 0)); // this program paces
    if (!WriteSite(work + "/site.toml", lines, baud))
        return 2;
    // The subscriber connects before serve starts, so its subscriptions can be in place when serve
    // publishes its status.
    Subscriber subscriber(panels);
    if (!subscriber.Start(port)) {
        std::fprintf(stderr, "kelnf_mqtt_bench: the subscriber cannot connect\n");
        return 2;
    }
    Child serve;
    // Start's result is not checked here; a serve that does not run shows as WaitOnline timing out
    // after 20 s.
    serve.Start({kelhost, "serve", "--config", work + "/site.toml", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port),
                 "--poll-ms", std::to_string(pollMs)},
                work + "/serve.log");
    if (!subscriber.WaitOnline(std::chrono::seconds(20))) {
        std::fprintf(stderr, "kelnf_mqtt_bench: serve did not come online (%s/serve.log)\n", work.c_str());
        return 2;
    }
    // The receive threads read nothing in their first second.
    linebench::WaitPastFirstPause();
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // One running count per panel of event sequence numbers, shared by both runs in this order.
    std::vector<uint64_t> sequences(panels, 0);
    JsonObject latency, stream;
    int exit = Latency(lines, subscriber, latencyRecords, baud, pollMs, seed, sequences, latency);
    // Either run failing leaves exit at 1.
    exit |= Stream(lines, subscriber, seconds, baud, chunk, seed, sequences, stream);
    serve.Stop();
    broker.Stop();
    // The JSON is written only with --json; a failed write returns 1 whatever the runs gave.
    if (!json.empty() &&
        !linebench::WriteFile(json, JsonObject()
                                        .AddJson("latency", latency.Text())
                                        .AddJson("stream", stream.Text())
                                        .Text() +
                                        "\n")) {
        std::fprintf(stderr, "kelnf_mqtt_bench: cannot write %s\n", json.c_str());
        return 1;
    }
    return exit;
}
