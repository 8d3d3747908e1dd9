/*
 * Drives one driver channel on a pseudo-terminal fed by a panel simulator and measures it. Play
 * sends planned records, with optional polls, stray bytes and chunked pacing. Meanwhile a watcher
 * thread reads each record's word through the channel until it shows the expected value, another
 * thread decodes what the driver writes back to the panel, and an optional host thread writes
 * commands. The sender writes each record's last-byte moment before raising stamped, and the
 * watcher only reads records below stamped. Results are gathered once every helper is joined.
 */
#include "line/line_channel.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <sys/prctl.h>
#include <thread>

#include "kelhost/channel/port_path.h"
#include "kelnf_line.h"
#include "line/thread_cpu.h"

namespace linebench {
namespace {

struct TagPlace {
    int32_t type = 0, index = 0;
};

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// What the host has seen of each record: its last byte's moment is written by the sender
// before the count of stamped records moves past it; the moment it showed, by the watcher.
struct Progress {
    explicit Progress(std::size_t count)
        : lastByte(count), seenAt(count), seen(std::make_unique<std::atomic<bool>[]>(count)) {}
    std::vector<Clock::time_point> lastByte;
    std::vector<Clock::time_point> seenAt;
    std::unique_ptr<std::atomic<bool>[]> seen;
    // Stored with release after lastByte[i] is written, so a reader that acquires stamped as n may
    // read lastByte for records 0 to n-1.
    std::atomic<std::size_t> stamped{0};
    std::atomic<bool> senderDone{false};
};

// Reads the word of every record whose last byte has gone and that has not shown yet, until
// each has shown or been given up. Sweeps are short: usually one record is outstanding.
void Watch(kelhost::DriverChannel &channel, const std::vector<PlannedRecord> &plan, const std::vector<TagPlace> &places,
           Progress &progress, const PlayOptions &options) {
    prctl(PR_SET_TIMERSLACK, 1UL); // wake as close to the pause's end as the kernel can
    // The first record neither seen nor given up; sweeps start here, so each covers only the
    // outstanding tail.
    std::size_t oldest = 0;
    for (;;) {
        // Read before stamped: if the sender was already done, the stamped value read next is
        // final, so the exit test cannot miss a last record.
        const bool senderDone = progress.senderDone.load(std::memory_order_acquire);
        const std::size_t stamped = progress.stamped.load(std::memory_order_acquire);
        for (std::size_t i = oldest; i < stamped; ++i) {
            if (progress.seen[i].load(std::memory_order_relaxed))
                continue;
            uint16_t value = 0;
            // Shown only when the read succeeds and equals the expected word; anything else leaves
            // the record for the next sweep.
            if (channel.Read(places[i].type, places[i].index, value) == KEL_RESULT_DONE && value == plan[i].expected) {
                progress.seenAt[i] = Clock::now();
                progress.seen[i].store(true, std::memory_order_release);
            }
        }
        const Clock::time_point now = Clock::now();
        // Moves past records seen or older than giveUp since their last byte; a given-up record
        // stays unseen and is reported lost.
        while (oldest < stamped &&
               (progress.seen[oldest].load(std::memory_order_relaxed) || now - progress.lastByte[oldest] > options.giveUp))
            ++oldest;
        if (senderDone && oldest == stamped)
            return;
        std::this_thread::sleep_for(options.watchEvery);
    }
}

// Counts what the driver sends the panel, by pairs: "~~" answers a poll, "~L", "~M", "~N" are
// commands.
void CountReplies(panelsim::PanelLine &line, std::atomic<long> &pollReplies, std::atomic<long> &commands,
                  const std::atomic<bool> &stop) {
    // Bytes are read in pairs opened by a tilde: after a tilde, a second tilde counts a poll reply
    // and any other byte a command; e.g. ~~~L counts one of each.
    bool afterTilde = false;
    while (!stop.load()) {
        // The 50 ms receive timeout bounds how long a stop takes to be noticed.
        for (char byte : line.ReceiveSome(std::chrono::milliseconds(50))) {
            if (afterTilde) {
                (byte == '~' ? pollReplies : commands)++;
                afterTilde = false;
            } else {
                afterTilde = byte == '~';
            }
        }
    }
}

// An operator's acknowledge and silence now and then.
void WriteCommands(kelhost::DriverChannel &channel, unsigned seed, std::atomic<long> &written,
                   std::atomic<long> &failed, const std::atomic<bool> &stop) {
    std::mt19937 random(seed);
    while (!stop.load()) {
        // Pauses 200 to 799 ms in 10 ms steps, so a stop is seen within about 10 ms.
        const auto pause = std::chrono::milliseconds(200 + random() % 600);
        for (auto until = Clock::now() + pause; Clock::now() < until && !stop.load();)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (stop.load())
            return;
        ++written;
        // Every attempt counts as written; a result other than done also counts as failed.
        if (channel.WriteAddress(random() % 2 == 0 ? "!A" : "!S", 1) != KEL_RESULT_DONE)
            ++failed;
    }
}

} // namespace

// Ten bit times per byte: 86 bytes at 9600 baud take 860 / 9600, about 0.0896 s.
double LineSeconds(std::size_t bytes, unsigned baud) { return static_cast<double>(bytes) * 10.0 / baud; }

void WaitPastFirstPause() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }

LineChannel::LineChannel(const kelhost::DriverLibraries &libraries, int32_t instanceNumber, unsigned panelBaud,
                         unsigned lineBaud)
    : libraries_(libraries), panelBaud_(panelBaud), lineBaud_(lineBaud), line_("", panelBaud), channel_(libraries, instanceNumber) {}

LineChannel::~LineChannel() { Stop(); }

bool LineChannel::Start(uint32_t readTimeout) {
    readTimeout_ = readTimeout;
    const kelhost::PortName port = kelhost::ResolvePortPath(line_.slavePath());
    if (!port.ok)
        return false;
    // Exactly one new thread must appear during the start; another thread made meanwhile gives two
    // and fails it.
    const std::vector<pid_t> before = ThreadIds();
    const LineSettings settings{static_cast<uint16_t>(lineBaud_), 8, 0, 0};
    if (channel_.Start(port.name, settings, readTimeout) != KEL_RESULT_DONE)
        return false;
    const std::vector<pid_t> fresh = NewThreadIds(before, ThreadIds());
    if (fresh.size() != 1)
        return false;
    receiveThread_ = fresh.front();
    return true;
}

// Only asks the library to stop the client and returns; Stop still has to wait and close the port.
void LineChannel::AskToStop() { libraries_.stopClient(channel_.clientName().c_str()); }

bool LineChannel::Stop() { return channel_.Stop(); }

// -1 when Start never found the receive thread.
double LineChannel::ReceiveCpuSeconds() const { return receiveThread_ == 0 ? -1 : ThreadCpuSeconds(receiveThread_); }

PlayResult LineChannel::Play(const std::vector<PlannedRecord> &plan, const PlayOptions &options) {
    PlayResult result;
    std::vector<TagPlace> places(plan.size());
    // Addresses are resolved once, before any timing, so the watcher only reads.
    for (std::size_t i = 0; i < plan.size(); ++i)
        channel_.Check(plan[i].address, places[i].type, places[i].index);

    Progress progress(plan.size());
    std::atomic<bool> stopHelpers{false};
    std::atomic<long> pollReplies{0}, commandsSeen{0}, commandsWritten{0}, commandsFailed{0};
    std::thread watcher(Watch, std::ref(channel_), std::cref(plan), std::cref(places), std::ref(progress),
                        std::cref(options));
    std::thread replies(CountReplies, std::ref(line_), std::ref(pollReplies), std::ref(commandsSeen),
                        std::cref(stopHelpers));
    std::thread host;
    if (options.hostCommands)
        host = std::thread(WriteCommands, std::ref(channel_), options.seed, std::ref(commandsWritten),
                           std::ref(commandsFailed), std::cref(stopHelpers));

    // The floor's clock is read at the same moments as the receive thread's, so both cover one
    // window.
    const double cpuBefore = ReceiveCpuSeconds();
    const double floorBefore = options.floorCpuSeconds ? options.floorCpuSeconds() : 0;
    const Clock::time_point firstByte = Clock::now();
    Clock::time_point lastPoll = firstByte;
    const std::string pollByte(1, KEL_LINE_POLL);
    // Chunks go out on their own schedule, carried from one call to the next.
    Clock::time_point chunkDue = firstByte;
    // With chunking the pace is chunkBaud, otherwise panelBaud; 0 means unpaced and makes byteTime
    // 0. At 9600 baud byteTime is 10^10 / 9600, about 1,041,667 ns.
    const unsigned pace = options.chunkBytes > 0 ? options.chunkBaud : panelBaud_;
    const auto byteTime = std::chrono::nanoseconds(pace == 0 ? 0 : 10'000'000'000LL / pace);
    auto send = [&](const std::string &bytes) {
        if (options.chunkBytes == 0) {
            line_.Send(bytes);
            return;
        }
        for (std::size_t at = 0; at < bytes.size(); at += options.chunkBytes) {
            const std::string chunk = bytes.substr(at, options.chunkBytes);
            // Each chunk is due its bytes' line time after the previous due moment, never before
            // now, so a late sender does not burst to catch up; 16 bytes at 9600 baud move it on
            // about 16.7 ms.
            chunkDue = std::max<Clock::time_point>(chunkDue + byteTime * static_cast<long>(chunk.size()), Clock::now());
            std::this_thread::sleep_until(chunkDue);
            line_.Send(chunk);
        }
    };
    std::vector<bool> slow(plan.size(), false);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const PlannedRecord &record = plan[i];
        if (options.pollEvery.count() > 0 && Clock::now() - lastPoll >= options.pollEvery) {
            lastPoll = Clock::now();
            send(pollByte);
            ++result.pollBytes;
        }
        // The frame's last byte is held back so the moment just before it can be stamped; latency
        // counts from there.
        const std::string allButLast = record.strayBefore + record.frame.substr(0, record.frame.size() - 1);
        const Clock::time_point began = Clock::now();
        send(allButLast);
        if (options.chunkBytes > 0) // the last byte goes when its line time is due
            std::this_thread::sleep_until(chunkDue + byteTime);
        progress.lastByte[i] = Clock::now();
        // Published only after lastByte[i] is written, so the watcher never reads an unset stamp.
        progress.stamped.store(i + 1, std::memory_order_release);
        send(record.frame.substr(record.frame.size() - 1));
        result.recordBytes += record.frame.size();
        result.strayBytes += record.strayBefore.size();
        // A pause longer than the read timeout inside a record can cut it: the simulator's, not
        // the driver's. Counted, so a lost record can be told apart.
        const double lineTime = pace == 0 ? 0 : LineSeconds(allButLast.size() + 1, pace);
        // readTimeout_ is in 10 ms units, so 4 allows 40 ms beyond the line time; e.g. 86 bytes at
        // 9600 baud are slow past 0.0896 + 0.04 s.
        if (SecondsBetween(began, Clock::now()) > lineTime + readTimeout_ * 0.010) {
            ++result.slowRecords;
            slow[i] = true;
        }
        if (options.oneAtATime) {
            // The next record waits until this one is seen or given up, checked every millisecond.
            while (!progress.seen[i].load(std::memory_order_acquire) &&
                   Clock::now() - progress.lastByte[i] <= options.giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Set only after the last stamp; the CPU is read after the watcher has settled every record.
    progress.senderDone.store(true, std::memory_order_release);
    watcher.join();
    const double cpuAfter = ReceiveCpuSeconds();
    const double floorAfter = options.floorCpuSeconds ? options.floorCpuSeconds() : 0;
    // The last answers still on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Helpers stop only after that pause, so the last replies are counted.
    stopHelpers = true;
    replies.join();
    if (host.joinable())
        host.join();

    // seconds runs to the latest seen moment, or is 0 when nothing was seen.
    Clock::time_point lastSeen = firstByte;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (!progress.seen[i].load()) {
            // A lost record is counted here only when its own sending was slow.
            if (slow[i])
                ++result.lostAfterSlowSend;
            continue;
        }
        ++result.seen;
        result.latencySeconds.push_back(SecondsBetween(progress.lastByte[i], progress.seenAt[i]));
        lastSeen = std::max(lastSeen, progress.seenAt[i]);
    }
    result.sent = plan.size();
    result.pollReplies = pollReplies;
    result.commandsWritten = commandsWritten;
    result.commandsSeen = commandsSeen;
    result.commandsFailed = commandsFailed;
    result.receiveCpuSeconds = cpuAfter - cpuBefore;
    result.floorCpuSeconds = floorAfter - floorBefore;
    result.seconds = SecondsBetween(firstByte, lastSeen);
    return result;
}

} // namespace linebench
