// kelhost serve running a whole site: N simulated panels, each on its own pseudo-terminal and all
// streaming records among stray bytes at one rate, into one `kelhost serve --config` (a site file
// written here, unit ids 1..N) with its journal, while a Modbus client reads every unit in turn,
// each once a second.
//
//   kelnf_site_bench                 1, 8, 16, 32 and 64 panels, 15 s each, then the drain,
//                                    then the reload case (site/reload_case.h), 30 s of reloads
//   kelnf_site_bench --short         1 and 64 panels, 4 s each, 8 s of reloads: a quick look
//   kelnf_site_bench --reload-only   the reload case alone
//
// For each panel count, side by side in one run:
//   - the records each line sent against the rows the journal holds for that panel, and the
//     feed's sequence numbers in them (no gap, no row of records the feed had no room for);
//   - serve's CPU over a window of steady streaming, from the scheduler's count of every thread
//     of the child, per panel;
// and, with the most panels, the journal writer's capacity under that load: the bench holds the
// database's write lock for a few seconds while the lines stream on, so serve's rows wait in
// its queue, then lets go and watches the rows come in. While the backlog lasts the writer
// commits full batches back to back; their rows over their time is what it can take.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <modbus/modbus.h>
#include <sqlite3.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kelnf_line.h"
#include "line/host_libraries.h"
#include "line/record_mix.h"
#include "line/summary.h"
#include "panelsim/panel_line.h"
#include "site/reload_case.h"
#include "site/serving_line.h"

namespace {

using namespace linebench;
using Clock = std::chrono::steady_clock;

constexpr int kInputRegisters = 1105; // points, trouble entries, G, R, C, the link and the restored count
constexpr int kLinkRegister = 1103;
constexpr long kJournalBatchRows = 1000; // the writer's largest transaction
constexpr double kStopLimitSeconds = 90;

double SecondsSince(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void SleepSeconds(double seconds) {
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The CPU every thread of `pid` has used, in seconds: the scheduler's own nanosecond count of
// each thread (schedstat), so a window of a second is measured as well as a long one.
double ProcessCpuSeconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *folder = opendir(tasks.c_str());
    if (folder == nullptr)
        return -1;
    double seconds = 0;
    while (dirent *entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long running = 0;
        if (stat >> running)
            seconds += static_cast<double>(running) / 1e9;
    }
    closedir(folder);
    return seconds;
}

// One simulated panel's line: what it sends, from when, and how far it has got.
struct PanelStream {
    std::unique_ptr<panelsim::PanelLine> line;
    std::string bytes;                    // stray bytes, records and a poll byte about every second
    std::vector<std::size_t> recordEnds;  // offset just past each record's last byte
    Clock::time_point start;              // when bytes[0] is due
    std::size_t written = 0;
    std::atomic<std::size_t> recordsSent{0};
    std::atomic<long> polls{0};
    long lateWrites = 0; // writes later than the read timeout: a record under way may be cut
    std::atomic<long> pollReplies{0};
};

// Every line's bytes, each written when its line time is due, `chunk` bytes at a time (as a
// UART's receive FIFO hands them over), all from one thread; then a poll byte a second on each
// line until told to stop, so no link counts as silent while serve finishes.
void PlayLines(std::vector<std::unique_ptr<PanelStream>> &streams, unsigned baud, std::size_t chunk,
               double lateLimit, const std::atomic<bool> &stop) {
    prctl(PR_SET_TIMERSLACK, 1UL);
    const double byteSeconds = 10.0 / baud;
    const std::string pollByte(1, static_cast<char>(KEL_LINE_POLL));
    Clock::time_point nextTailPoll = Clock::now();
    while (!stop.load()) {
        bool streaming = false;
        const Clock::time_point now = Clock::now();
        for (auto &stream : streams) {
            if (stream->written == stream->bytes.size())
                continue;
            streaming = true;
            const double since = std::chrono::duration<double>(now - stream->start).count();
            if (since < 0)
                continue;
            const std::size_t due = std::min(stream->bytes.size(), static_cast<std::size_t>(since / byteSeconds) + 1);
            if (due < stream->written + chunk && due < stream->bytes.size())
                continue;
            // How late the first byte of this write is against its own line time.
            if (since - static_cast<double>(stream->written) * byteSeconds > lateLimit)
                ++stream->lateWrites;
            stream->line->Send(stream->bytes.substr(stream->written, due - stream->written));
            stream->written = due;
            const auto ends = std::upper_bound(stream->recordEnds.begin(), stream->recordEnds.end(), due);
            stream->recordsSent.store(static_cast<std::size_t>(ends - stream->recordEnds.begin()));
        }
        if (!streaming && now >= nextTailPoll) {
            for (auto &stream : streams) {
                stream->line->Send(pollByte);
                ++stream->polls;
            }
            nextTailPoll = now + std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(streaming ? 1000 : 20000));
    }
}

// Reads what the driver sends each panel and counts its poll answers ("~~").
void CountReplies(std::vector<std::unique_ptr<PanelStream>> &streams, const std::atomic<bool> &stop) {
    std::vector<bool> afterTilde(streams.size(), false);
    while (!stop.load()) {
        for (std::size_t i = 0; i < streams.size(); ++i)
            for (char byte : streams[i]->line->ReceiveSome(std::chrono::milliseconds(0))) {
                if (afterTilde[i] && byte == '~')
                    ++streams[i]->pollReplies;
                afterTilde[i] = !afterTilde[i] && byte == '~';
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct ModbusCounts {
    long unitReads = 0, failed = 0, linkDown = 0;
};

// A SCADA's reads: every unit's 1105 input registers in turn, each unit once a second.
void ReadUnits(int port, int units, ModbusCounts &counts, const std::atomic<bool> &stop) {
    modbus_t *client = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(client, 5, 0);
    if (modbus_connect(client) != 0) {
        counts.failed = 1;
        modbus_free(client);
        return;
    }
    uint16_t registers[kInputRegisters];
    const Clock::time_point start = Clock::now();
    for (long k = 0; !stop.load(); ++k) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(k * 1'000'000 / units));
        modbus_set_slave(client, static_cast<int>(k % units) + 1);
        bool read = true;
        for (int first = 0; first < kInputRegisters && read; first += MODBUS_MAX_READ_REGISTERS) {
            const int count = std::min(MODBUS_MAX_READ_REGISTERS, kInputRegisters - first);
            read = modbus_read_input_registers(client, first, count, registers + first) == count;
        }
        ++counts.unitReads;
        if (!read) {
            ++counts.failed;
            // A failed exchange may leave an answer in the stream: start afresh.
            modbus_close(client);
            if (modbus_connect(client) != 0)
                break;
        } else if (registers[kLinkRegister] == 0) {
            ++counts.linkDown;
        }
    }
    modbus_close(client);
    modbus_free(client);
}

// The journal's rows for one panel's port.
struct PanelRows {
    long records = 0, cuts = 0, variants = 0, lostRows = 0;
    long distinctSequences = 0;
    long firstSequence = 0, lastSequence = 0;
};

class Journal {
  public:
    explicit Journal(const std::string &path) {
        if (sqlite3_open_v2(path.c_str(), &database_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(database_);
            database_ = nullptr;
            return;
        }
        sqlite3_busy_timeout(database_, 5000);
    }
    ~Journal() { sqlite3_close(database_); }
    bool ok() const { return database_ != nullptr; }

    long Integer(const char *sql) {
        sqlite3_stmt *statement = nullptr;
        long value = -1;
        if (sqlite3_prepare_v2(database_, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = static_cast<long>(sqlite3_column_int64(statement, 0));
        sqlite3_finalize(statement);
        return value;
    }
    bool Execute(const char *sql) { return sqlite3_exec(database_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    long LastRow() { return Integer("SELECT coalesce(max(id), 0) FROM events"); }
    long RecordRows() { return Integer("SELECT count(*) FROM events WHERE kind = 'record'"); }

    std::map<std::string, PanelRows> ByPanel() {
        std::map<std::string, PanelRows> panels;
        sqlite3_stmt *statement = nullptr;
        const char *sql = "SELECT port, kind, count(*) FROM events WHERE kind IN ('record', 'cut', 'variant', 'lost') "
                          "GROUP BY port, kind";
        if (sqlite3_prepare_v2(database_, sql, -1, &statement, nullptr) == SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW) {
                PanelRows &rows = panels[reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))];
                const std::string kind = reinterpret_cast<const char *>(sqlite3_column_text(statement, 1));
                const long count = static_cast<long>(sqlite3_column_int64(statement, 2));
                (kind == "record" ? rows.records : kind == "cut" ? rows.cuts : kind == "variant" ? rows.variants
                                                                                                : rows.lostRows) = count;
            }
        sqlite3_finalize(statement);
        // The feed's numbers of every entry that is a frame: records, variants and cuts.
        sql = "SELECT port, count(DISTINCT sequence), min(sequence), max(sequence) FROM events "
              "WHERE kind IN ('record', 'cut', 'variant') GROUP BY port";
        if (sqlite3_prepare_v2(database_, sql, -1, &statement, nullptr) == SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW) {
                PanelRows &rows = panels[reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))];
                rows.distinctSequences = static_cast<long>(sqlite3_column_int64(statement, 1));
                rows.firstSequence = static_cast<long>(sqlite3_column_int64(statement, 2));
                rows.lastSequence = static_cast<long>(sqlite3_column_int64(statement, 3));
            }
        sqlite3_finalize(statement);
        return panels;
    }

  private:
    sqlite3 *database_ = nullptr;
};

struct Drain {
    bool measured = false;
    double holdSeconds = 0;
    long backlogRows = 0;   // rows committed from the release until the backlog was gone
    long timedRows = 0;     // rows between the first and last full batch seen
    double timedSeconds = 0;
    double rowsPerSecond = 0;
    long batchesSeen = 0;
    double firstCommitAfterSeconds = 0; // from the release until the first batch was seen
};

// Holds the journal's write lock for `hold` seconds while serve's rows pile up in its queue,
// lets go and watches the last row's id every 2 ms for `watch` seconds.
Drain MeasureDrain(const std::string &path, double hold, double watch) {
    Drain drain;
    drain.holdSeconds = hold;
    Journal journal(path);
    if (!journal.ok() || !journal.Execute("BEGIN IMMEDIATE"))
        return drain;
    const long locked = journal.LastRow();
    SleepSeconds(hold);
    journal.Execute("COMMIT");
    const Clock::time_point released = Clock::now();
    std::vector<std::pair<double, long>> changes; // (seconds since the release, last row id) when it moved
    long last = locked;
    while (SecondsSince(released) < watch) {
        const long now = journal.LastRow();
        if (now > last) {
            changes.emplace_back(SecondsSince(released), now);
            last = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (changes.empty())
        return drain;
    // The first move after the release ends the first batch; full batches follow while the
    // backlog lasts, and the first move by less than a batch is the writer caught up. A batch
    // takes whole rounds of looks (every panel's rows of one round commit together), so a full
    // one falls short of the batch's size by up to a round's rows: three quarters of it counts.
    const long fullBatch = kJournalBatchRows * 3 / 4;
    std::size_t end = 0;
    for (std::size_t i = 1; i < changes.size() && changes[i].second - changes[i - 1].second >= fullBatch; ++i)
        end = i;
    drain.firstCommitAfterSeconds = changes[0].first;
    drain.batchesSeen = static_cast<long>(end) + 1;
    drain.backlogRows = changes[end].second - locked;
    drain.timedRows = changes[end].second - changes[0].second;
    drain.timedSeconds = changes[end].first - changes[0].first;
    if (end >= 2 && drain.timedSeconds > 0) {
        drain.rowsPerSecond = static_cast<double>(drain.timedRows) / drain.timedSeconds;
        drain.measured = true;
    }
    return drain;
}

struct Settings {
    std::string kelhost;
    unsigned baud = 57600;
    double strayShare = 0.25;
    double seconds = 15;
    double hold = 6;
    std::size_t chunk = 16;
    unsigned timeout = 4;
    unsigned seed = 20261213;
    std::string folder;
};

struct SiteRun {
    int panels = 0;
    bool started = false;
    std::string failure;
    double windowSeconds = 0, serveCpuSeconds = 0, corePercentPerPanel = 0;
    double recordsPerLinePerSecond = 0; // measured: records sent over the lines' time
    long sent = 0, journaled = 0, cuts = 0, lostRows = 0, sequenceGaps = 0, lost = 0, panelsWithLoss = 0;
    long lateWrites = 0, polls = 0, pollReplies = 0; // polls sent and answered until the stop
    ModbusCounts modbus;
    int exitStatus = -1;
    bool stoppedInTime = false;
    double stopSeconds = 0; // from SIGTERM until serve had ended
    double childUserSeconds = 0, childSystemSeconds = 0;
    Drain drain;
};

std::string PanelName(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "p%02d", number);
    return name;
}

std::string SiteFile(const Settings &settings, const std::vector<std::unique_ptr<PanelStream>> &streams,
                     const std::string &journal) {
    std::string text = "[site]\nname = \"bench\"\nmodbus = \"127.0.0.1:0\"\njournal = \"" + journal + "\"\n";
    for (std::size_t i = 0; i < streams.size(); ++i)
        text += "\n[[panel]]\nname = \"" + PanelName(static_cast<int>(i) + 1) + "\"\nport = \"" +
                streams[i]->line->slavePath() + "\"\nunit_id = " + std::to_string(i + 1) +
                "\nbaud = " + std::to_string(settings.baud) + "\ntimeout = " + std::to_string(settings.timeout) + "\n";
    return text;
}

SiteRun RunSite(const Settings &settings, int count, bool drain) {
    SiteRun run;
    run.panels = count;
    const std::string folder = settings.folder + "/" + std::to_string(count);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder, ignored);
    const std::string config = folder + "/site.toml", journal = folder + "/site.sqlite", log = folder + "/serve.log";

    // Warm-up, the CPU window, then (for the drain) the hold and the catching up.
    const double warmUp = 2, preRoll = 1.5;
    const double streamSeconds = warmUp + settings.seconds + (drain ? settings.hold + 4 : 1);
    const double perRecord = static_cast<double>(KEL_FRAME_BYTES) * 10.0 / settings.baud / (1 - settings.strayShare);
    const std::size_t records = static_cast<std::size_t>(streamSeconds / perRecord) + 1;
    const std::size_t pollEvery = settings.baud / 10; // about a second of line time between polls

    std::vector<std::unique_ptr<PanelStream>> streams;
    for (int number = 0; number < count; ++number) {
        auto stream = std::make_unique<PanelStream>();
        stream->line = std::make_unique<panelsim::PanelLine>("", 0);
        std::size_t sincePoll = 0;
        for (const PlannedRecord &record :
             PlanRecords(settings.seed + static_cast<unsigned>(number), records, settings.strayShare)) {
            if (sincePoll >= pollEvery) {
                stream->bytes += static_cast<char>(KEL_LINE_POLL);
                ++stream->polls;
                sincePoll = 0;
            }
            stream->bytes += record.strayBefore + record.frame;
            stream->recordEnds.push_back(stream->bytes.size());
            sincePoll += record.strayBefore.size() + record.frame.size();
        }
        streams.push_back(std::move(stream));
    }
    WriteFile(config, SiteFile(settings, streams, journal));

    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execl(settings.kelhost.c_str(), "kelhost", "serve", "--config", config.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    const int port = sitebench::WaitForServing(log, pid, "bench", 30);
    if (port == 0) {
        run.failure = "serve did not start: see " + log;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return run;
    }
    run.started = true;

    std::atomic<bool> stopPlaying{false}, stopReplies{false}, stopReading{false};
    // Lines start a little apart, so their writes spread over the chunk's time.
    const Clock::time_point recordsFrom = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                              std::chrono::duration<double>(preRoll));
    const double chunkSeconds = static_cast<double>(settings.chunk) * 10.0 / settings.baud;
    for (int number = 0; number < count; ++number)
        streams[static_cast<std::size_t>(number)]->start =
            recordsFrom + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(chunkSeconds * number / count));
    std::thread replies(CountReplies, std::ref(streams), std::cref(stopReplies));
    std::thread player(PlayLines, std::ref(streams), settings.baud, settings.chunk, settings.timeout * 0.010,
                       std::cref(stopPlaying));
    std::thread reader(ReadUnits, port, count, std::ref(run.modbus), std::cref(stopReading));

    // The CPU window: every line streaming, every receive thread long past its first pause.
    std::this_thread::sleep_until(recordsFrom);
    SleepSeconds(warmUp);
    const double cpuBefore = ProcessCpuSeconds(pid);
    const Clock::time_point windowFrom = Clock::now();
    SleepSeconds(settings.seconds);
    const double cpuAfter = ProcessCpuSeconds(pid);
    run.windowSeconds = SecondsSince(windowFrom);
    run.serveCpuSeconds = cpuAfter - cpuBefore;
    run.corePercentPerPanel = 100.0 * run.serveCpuSeconds / run.windowSeconds / count;

    if (drain)
        run.drain = MeasureDrain(journal, settings.hold, 3.5);

    // Every record out, then until the journal holds them all (or stops growing for 5 s).
    while (true) {
        bool done = true;
        for (auto &stream : streams)
            done = done && stream->recordsSent.load() == stream->recordEnds.size();
        if (done)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto &stream : streams)
        run.sent += static_cast<long>(stream->recordEnds.size());
    {
        Journal reading(journal);
        long seen = -1;
        Clock::time_point grew = Clock::now();
        while (reading.ok() && SecondsSince(grew) < 5) {
            const long now = reading.RecordRows();
            if (now >= run.sent)
                break;
            if (now != seen) {
                seen = now;
                grew = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    stopReading = true;
    reader.join();

    // How long serve takes to stop is measured too, up to the 90 s systemd gives a service
    // by default before it kills it.
    // Polls counted until the stop: while serve stops its panels, the ones not yet stopped answer
    // and the others cannot.
    std::vector<long> pollsBeforeStop, repliesBeforeStop;
    for (auto &stream : streams) {
        pollsBeforeStop.push_back(stream->polls.load());
        repliesBeforeStop.push_back(stream->pollReplies.load());
    }
    kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    const Clock::time_point asked = Clock::now();
    while (SecondsSince(asked) < kStopLimitSeconds) {
        if (wait4(pid, &status, WNOHANG, &usage) == pid) {
            run.stoppedInTime = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.stopSeconds = SecondsSince(asked);
    if (!run.stoppedInTime) {
        run.failure = "serve did not end within " + std::to_string(static_cast<int>(kStopLimitSeconds)) +
                      " s of SIGTERM: see " + log;
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
    }
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    run.childUserSeconds = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
    run.childSystemSeconds = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
    stopPlaying = true;
    player.join();
    stopReplies = true;
    replies.join();

    const double lineSeconds = static_cast<double>(streams[0]->bytes.size()) * 10.0 / settings.baud;
    run.recordsPerLinePerSecond = static_cast<double>(streams[0]->recordEnds.size()) / lineSeconds;
    Journal reading(journal);
    const std::map<std::string, PanelRows> rows = reading.ByPanel();
    for (int number = 0; number < count; ++number) {
        const PanelStream &stream = *streams[static_cast<std::size_t>(number)];
        // The rows name the panel by its port as the site file gives it.
        const auto found = rows.find(stream.line->slavePath());
        const PanelRows panel = found == rows.end() ? PanelRows{} : found->second;
        const long sent = static_cast<long>(stream.recordEnds.size());
        const long gaps =
            panel.distinctSequences == 0 ? 0 : panel.lastSequence - panel.firstSequence + 1 - panel.distinctSequences;
        run.journaled += panel.records;
        run.cuts += panel.cuts;
        run.lostRows += panel.lostRows;
        run.sequenceGaps += gaps;
        run.lost += std::max(0L, sent - panel.records);
        run.panelsWithLoss += sent != panel.records || gaps != 0 || panel.lostRows != 0 ? 1 : 0;
        run.lateWrites += stream.lateWrites;
        run.polls += pollsBeforeStop[static_cast<std::size_t>(number)];
        run.pollReplies += repliesBeforeStop[static_cast<std::size_t>(number)];
        if (sent != panel.records || gaps != 0)
            std::printf("  %s: %ld sent, %ld record rows, %ld cut, sequences %ld-%ld with %ld missing, %ld late writes\n",
                        PanelName(number + 1).c_str(), sent, panel.records, panel.cuts, panel.firstSequence,
                        panel.lastSequence, gaps, stream.lateWrites);
    }
    return run;
}

std::string RunJson(const SiteRun &run, const Settings &settings) {
    JsonObject object;
    object.Add("panels", run.panels)
        .Add("started", run.started)
        .Add("failure", run.failure)
        .Add("baud", settings.baud)
        .Add("stray_share", settings.strayShare)
        .Add("chunk_bytes", static_cast<unsigned long>(settings.chunk))
        .Add("read_timeout_ms", settings.timeout * 10)
        .Add("records_per_line_per_second", run.recordsPerLinePerSecond)
        .Add("window_seconds", run.windowSeconds)
        .Add("serve_cpu_seconds", run.serveCpuSeconds)
        .Add("core_percent_per_panel", run.corePercentPerPanel)
        .Add("records_sent", run.sent)
        .Add("records_journaled", run.journaled)
        .Add("records_lost", run.lost)
        .Add("cut_rows", run.cuts)
        .Add("lost_rows", run.lostRows)
        .Add("sequence_gaps", run.sequenceGaps)
        .Add("panels_with_loss", run.panelsWithLoss)
        .Add("late_writes", run.lateWrites)
        .Add("polls_sent", run.polls)
        .Add("polls_answered", run.pollReplies)
        .Add("modbus_unit_reads", run.modbus.unitReads)
        .Add("modbus_failed", run.modbus.failed)
        .Add("modbus_link_down", run.modbus.linkDown)
        .Add("exit_status", run.exitStatus)
        .Add("stopped_in_time", run.stoppedInTime)
        .Add("stop_seconds", run.stopSeconds)
        .Add("child_cpu_seconds", run.childUserSeconds + run.childSystemSeconds);
    if (run.drain.holdSeconds > 0)
        object.AddJson("drain", JsonObject()
                                    .Add("measured", run.drain.measured)
                                    .Add("hold_seconds", run.drain.holdSeconds)
                                    .Add("backlog_rows", run.drain.backlogRows)
                                    .Add("timed_rows", run.drain.timedRows)
                                    .Add("timed_seconds", run.drain.timedSeconds)
                                    .Add("batches_seen", run.drain.batchesSeen)
                                    .Add("first_commit_after_seconds", run.drain.firstCommitAfterSeconds)
                                    .Add("rows_per_second", run.drain.rowsPerSecond)
                                    .Text());
    return object.Text();
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"kelnf_site_bench: one kelhost serve running a whole site of simulated panels streaming records"};
    Settings settings;
    settings.kelhost = KELHOST_PATH;
    std::vector<int> counts = {1, 8, 16, 32, 64};
    bool quick = false, reloadOnly = false;
    std::string json;
    sitebench::ReloadCaseSettings reload;
    app.add_option("--counts", counts, "Panels in each site run; the drain is measured with the last")
        ->delimiter(',')->capture_default_str();
    app.add_option("--seconds", settings.seconds, "Seconds of the CPU window in each run")->capture_default_str();
    app.add_option("--hold", settings.hold, "Seconds the journal is held locked before the drain")->capture_default_str();
    app.add_option("--baud", settings.baud, "Every line's rate")->capture_default_str();
    app.add_option("--stray-share", settings.strayShare, "Share of the line's bytes that are stray")->capture_default_str();
    app.add_option("--chunk", settings.chunk, "Bytes written at a time, when their line time is due")->capture_default_str();
    app.add_option("--timeout", settings.timeout, "The panels' read timeout in the site file, in tens of ms")
        ->capture_default_str();
    app.add_option("--seed", settings.seed, "Seed of the records and stray bytes")->capture_default_str();
    app.add_option("--kelhost", settings.kelhost, "The kelhost to run")->capture_default_str();
    app.add_option("--reload-seconds", reload.reloadSeconds,
                   "Seconds of back-to-back reloads in the reload case (0: none)")
        ->capture_default_str();
    app.add_option("--steady-seconds", reload.steadySeconds,
                   "Seconds the reload case times records before any reload")
        ->capture_default_str();
    app.add_option("--reload-panels", reload.changed,
                   "Panels each reload restarts, beside the one it leaves alone")
        ->capture_default_str();
    app.add_option("--poll-ms", reload.pollMs, "serve's look period in the reload case")
        ->capture_default_str();
    app.add_flag("--reload-only", reloadOnly, "The reload case alone");
    app.add_flag("--short", quick, "1 and 64 panels, 4 s windows, a 3 s hold, 8 s of reloads: a quick look");
    app.add_option("--json", json, "Write the figures to this file as JSON");
    CLI11_PARSE(app, argc, argv);
    if (quick) {
        counts = {1, 64};
        settings.seconds = 4;
        settings.hold = 3;
        reload.steadySeconds = std::min(reload.steadySeconds, 3.0);
        reload.reloadSeconds = std::min(reload.reloadSeconds, 8.0);
    }
    if (reloadOnly)
        counts.clear();
    if ((counts.empty() && !reloadOnly) || settings.chunk == 0 || settings.baud == 0 || reload.changed < 1 ||
        reload.changed >= 99) {
        std::fprintf(stderr, "kelnf_site_bench: nothing to run\n");
        return 64;
    }
    RaiseDescriptorLimit();
    std::signal(SIGPIPE, SIG_IGN);
    char folder[] = "/tmp/kelnf-site-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::fprintf(stderr, "kelnf_site_bench: no temporary folder\n");
        return 1;
    }
    settings.folder = folder;

    std::printf("One kelhost serve per site: lines at %u baud with %.0f %% stray bytes, written %zu bytes at a time; "
                "a Modbus client reads each unit once a second\n",
                settings.baud, settings.strayShare * 100, settings.chunk);
    std::vector<SiteRun> runs;
    std::vector<std::string> rows;
    int exit = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const bool drain = i + 1 == counts.size();
        SiteRun run = RunSite(settings, counts[i], drain);
        if (!run.started || !run.stoppedInTime) {
            std::printf("  %d panels: %s\n", run.panels, run.failure.c_str());
            exit = 1;
        }
        std::printf("  %2d panels: %ld records sent, %ld journaled, %ld lost (%ld cut, %ld rows of records the feed "
                    "had no room for, %ld sequence numbers missing, %ld late writes); serve %.3f %% of a core per "
                    "panel over %.1f s; Modbus %ld unit reads, %ld failed; stopped in %.1f s, exit %d\n",
                    run.panels, run.sent, run.journaled, run.lost, run.cuts, run.lostRows, run.sequenceGaps,
                    run.lateWrites, run.corePercentPerPanel, run.windowSeconds, run.modbus.unitReads,
                    run.modbus.failed, run.stopSeconds, run.exitStatus);
        if (drain && run.drain.holdSeconds > 0 && !run.drain.measured)
            std::printf("  drain after %.1f s locked: %ld rows in the backlog, %ld full batches seen: too few to time "
                        "(more panels or a longer --hold)\n",
                        run.drain.holdSeconds, run.drain.backlogRows, run.drain.batchesSeen);
        else if (drain && run.drain.holdSeconds > 0)
            std::printf("  drain after %.1f s locked: %ld rows in the backlog, %ld rows in %.3f s between the first and "
                        "last full batch seen (%ld batches): %.0f rows/s against the lines' %.0f records/s, %.1fx\n",
                        run.drain.holdSeconds, run.drain.backlogRows, run.drain.timedRows, run.drain.timedSeconds,
                        run.drain.batchesSeen, run.drain.rowsPerSecond, run.recordsPerLinePerSecond * run.panels,
                        run.drain.rowsPerSecond / (run.recordsPerLinePerSecond * run.panels));
        std::fflush(stdout);
        rows.push_back(RunJson(run, settings));
        runs.push_back(run);
    }
    if (!runs.empty() && runs.front().corePercentPerPanel > 0)
        std::printf("  CPU per panel at %d panels over %d: %.3fx\n", runs.back().panels, runs.front().panels,
                    runs.back().corePercentPerPanel / runs.front().corePercentPerPanel);
    // The reload case, with the lines' rate and read timeout of the runs above.
    std::string reloadJson;
    if (reload.reloadSeconds > 0) {
        reload.kelhost = settings.kelhost;
        reload.folder = settings.folder;
        reload.baud = settings.baud;
        reload.timeout = settings.timeout;
        reload.seed = settings.seed;
        if (sitebench::RunReloadCase(reload, reloadJson) != 0)
            exit = 1;
    }
    // A failed run's files (site file, serve's output, journal) stay to be looked at.
    std::error_code ignored;
    if (exit == 0)
        std::filesystem::remove_all(settings.folder, ignored);
    else
        std::printf("  the runs' files are kept in %s\n", settings.folder.c_str());
    JsonObject figures;
    figures.AddJson("runs", JsonArray(rows));
    if (!reloadJson.empty())
        figures.AddJson("reload", reloadJson);
    if (!json.empty() && !WriteFile(json, figures.Text() + "\n")) {
        std::fprintf(stderr, "kelnf_site_bench: cannot write %s\n", json.c_str());
        return 1;
    }
    return exit;
}
