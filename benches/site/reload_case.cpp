/*
 * Measures how long a record takes to reach Modbus while a running kelhost server reloads its
 * configuration. It starts `kelhost serve` in a child process with a generated site file for
 * `changed` + 1 simulated panels, reads the Modbus port from the log, and waits for every unit's
 * link register. Records are then sent byte by byte on the last panel, whose settings never
 * change, and timed until its input register shows them: first with no reloads, then while a
 * second thread keeps rewriting the file with the other panels' timeout toggled and sending
 * SIGHUP. A keeper thread polls and drains the lines throughout, and an atomic counter tells the
 * timing loop which records fell wholly inside one reload.
 */
#include "site/reload_case.h"
#include "site/serving_line.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <modbus/modbus.h>
#include <random>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kelnf_line.h"
#include "line/record_mix.h"
#include "line/summary.h"
#include "panelsim/panel_line.h"

namespace sitebench {
namespace {

using Clock = std::chrono::steady_clock;
using linebench::JsonObject;

// The input register read as each unit's link flag. The waits below treat 1 as up and 0 as a line
// restarting.
constexpr int kLinkRegister = 1103;
constexpr std::size_t kRecordBytes = 85; // the record's own line time is taken over these

double SecondsSince(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// For example, 3 gives "p03".
std::string PanelName(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "p%02d", number);
    return name;
}

// Panels 1..changed with `changedTimeout`, the last one with the settings' own; unit ids 1..N.
std::string SiteText(const ReloadCaseSettings &settings,
                     const std::vector<std::unique_ptr<panelsim::PanelLine>> &lines, unsigned changedTimeout,
                     const std::string &journal) {
    // The Modbus port is 0 here. The port actually served is read afterwards from the server's log
    // by WaitForServing.
    std::string text = "[site]\nname = \"reload\"\nmodbus = \"127.0.0.1:0\"\njournal = \"" + journal + "\"\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // For example, with changed = 3, p01 to p03 get `changedTimeout` and p04, the last panel,
        // keeps settings.timeout.
        const bool changed = static_cast<int>(i) < settings.changed;
        text += "\n[[panel]]\nname = \"" + PanelName(static_cast<int>(i) + 1) + "\"\nport = \"" +
                lines[i]->slavePath() + "\"\nunit_id = " + std::to_string(i + 1) +
                "\nbaud = " + std::to_string(settings.baud) +
                "\ntimeout = " + std::to_string(changed ? changedTimeout : settings.timeout) + "\n";
    }
    return text;
}

bool WriteText(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::trunc);
    file << text;
    return file.good();
}

class ModbusReader {
  public:
    // The connection is attempted once, when the object is built. The 5 second response timeout
    // bounds each register read.
    explicit ModbusReader(int port) : context_(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_response_timeout(context_, 5, 0);
        connected_ = modbus_connect(context_) == 0;
    }
    ~ModbusReader() {
        modbus_close(context_);
        modbus_free(context_);
    }
    bool connected() const { return connected_; }
    // One input register of `unit`, or -1 - errno.
    int Input(int unit, int address) {
        modbus_set_slave(context_, unit);
        uint16_t value = 0;
        // Failures come back as -1 - errno, for example -111 for errno 110, so they are always
        // negative and never equal a register value.
        return modbus_read_input_registers(context_, address, 1, &value) == 1 ? value : -1 - errno;
    }
    // Until `unit`'s register reads `wanted`; false after `limit` seconds.
    bool WaitFor(int unit, int address, int wanted, double limit) {
        const Clock::time_point start = Clock::now();
        // This loop does not sleep between reads. The limit is checked only after a read that did
        // not match, so one slow read can overrun it by up to the 5 s response timeout.
        while (Input(unit, address) != wanted)
            if (SecondsSince(start) > limit)
                return false;
        return true;
    }

  private:
    modbus_t *context_;
    bool connected_ = false;
};

// The input register a record's word is served in: points at their number, trouble entries
// from 1000.
int RegisterOf(const std::string &address) {
    // For example, "T12" maps to register 1012 and "7" to register 7.
    return address[0] == 'T' ? 1000 + std::atoi(address.c_str() + 1) : std::atoi(address.c_str());
}

struct Timed {
    std::vector<double> seconds; // last byte to the Modbus read that showed the change
    // `records` counts the records timed, and `unseen` counts those that did not show up within
    // the wait.
    long records = 0, unseen = 0;
};

JsonObject Figures(const Timed &timed) {
    JsonObject object;
    object.Add("records", timed.records)
        .Add("seen", static_cast<long>(timed.seconds.size()))
        .Add("unseen", timed.unseen)
        .Add("p50_ms", linebench::Percentile(timed.seconds, 50) * 1e3)
        .Add("p99_ms", linebench::Percentile(timed.seconds, 99) * 1e3)
        .Add("max_ms", linebench::Largest(timed.seconds) * 1e3);
    return object;
}

// The changed panels' lines: a poll byte each second, so no link counts as silent; and what
// the driver sends back on every line is read and dropped, so no line's buffer fills.
void KeepLinesUp(std::vector<std::unique_ptr<panelsim::PanelLine>> &lines, int changed,
                 const std::atomic<bool> &stop) {
    const std::string poll(1, static_cast<char>(KEL_LINE_POLL));
    Clock::time_point nextPoll = Clock::now();
    while (!stop.load()) {
        // `nextPoll` moves forward by one second rather than being reset to now, so polls keep a
        // one-second pace even when an iteration runs late.
        if (Clock::now() >= nextPoll) {
            for (int i = 0; i < changed; ++i)
                lines[static_cast<std::size_t>(i)]->Send(poll);
            nextPoll += std::chrono::seconds(1);
        }
        // Every line is drained, the untouched one included.
        for (auto &line : lines)
            line->ReceiveSome(std::chrono::milliseconds(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

// Returns 0 only when there was no startup failure, no reload failure, and serve exited with
// status 0. The JSON figures are written to `json` in every case.
int RunReloadCase(const ReloadCaseSettings &settings, std::string &json) {
    const std::string folder = settings.folder + "/reload";
    const std::string config = folder + "/site.toml", journal = folder + "/site.sqlite",
                      log = folder + "/serve.log";
    // A folder that already exists is accepted.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return 1;
    const int panels = settings.changed + 1;
    std::vector<std::unique_ptr<panelsim::PanelLine>> lines;
    for (int i = 0; i < panels; ++i)
        lines.push_back(std::make_unique<panelsim::PanelLine>("", 0));
    // The last panel has unit id `panels` and is the only line the records are sent on.
    panelsim::PanelLine &untouched = *lines.back();
    const unsigned firstTimeout = settings.timeout, otherTimeout = settings.timeout + 1;
    WriteText(config, SiteText(settings, lines, firstTimeout, journal));

    // For example, at 9600 baud, 85 bytes take 85 * 10 / 9600 = 88.5 ms. With pollMs at 50, the
    // target is 138.5 ms.
    const double lineSeconds = static_cast<double>(kRecordBytes) * 10.0 / settings.baud;
    const double targetSeconds = lineSeconds + settings.pollMs / 1000.0;
    JsonObject out;
    out.Add("panels", panels)
        .Add("changed", settings.changed)
        .Add("baud", settings.baud)
        .Add("poll_ms", settings.pollMs)
        .Add("record_bytes", static_cast<unsigned long>(kRecordBytes))
        .Add("line_ms", lineSeconds * 1e3)
        .Add("target_ms", targetSeconds * 1e3);

    const pid_t pid = fork();
    // In the child, stdout and stderr both go to the log, which is where WaitForServing reads the
    // port. If execl fails, the child exits with status 127.
    if (pid == 0) {
        const int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(output, 1);
        dup2(output, 2);
        const std::string poll = std::to_string(settings.pollMs);
        execl(settings.kelhost.c_str(), "kelhost", "serve", "--config", config.c_str(), "--poll-ms",
              poll.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // A port of 0 means serve was not found serving within the 30 s limit.
    const int port = WaitForServing(log, pid, "reload", 30);
    std::string failure;
    std::unique_ptr<ModbusReader> reader;
    if (port != 0)
        reader = std::make_unique<ModbusReader>(port);
    if (!reader || !reader->connected())
        failure = "serve did not start: see " + log;
    // Every unit must show its link up within 10 s before any timing starts.
    for (int unit = 1; failure.empty() && unit <= panels; ++unit)
        if (!reader->WaitFor(unit, kLinkRegister, 1, 10))
            failure = "unit " + std::to_string(unit) + " never showed its link up: see " + log;

    std::atomic<bool> stopLines{false};
    std::thread keeper(KeepLinesUp, std::ref(lines), settings.changed, std::cref(stopLines));
    // Every receive thread past its first second, in which it takes no byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // Odd while a reload is under way: from the moment unit 1 is seen restarting (served on,
    // its link 0 while its line starts again) until its link is seen up again.
    std::atomic<unsigned long> generation{0};
    std::atomic<bool> stopReloading{false};
    std::vector<double> reloadSeconds;
    std::string reloadFailure;
    // Odd-numbered reloads write `otherTimeout` and even-numbered ones write `firstTimeout`, so
    // every reload changes the changed panels' settings. The watcher has its own connection, apart
    // from the timing thread's `reader`.
    auto reloadAgainAndAgain = [&] {
        ModbusReader watcher(port);
        for (unsigned long k = 1; !stopReloading.load(); ++k) {
            WriteText(config, SiteText(settings, lines, k % 2 == 1 ? otherTimeout : firstTimeout, journal));
            const Clock::time_point asked = Clock::now();
            kill(pid, SIGHUP);
            // The counter becomes odd after unit 1's link is seen at 0 and even again after it is
            // seen back at 1. The reload time runs from the SIGHUP to the link reading 1.
            if (!watcher.WaitFor(1, kLinkRegister, 0, 10)) {
                reloadFailure = "reload " + std::to_string(k) + " never restarted unit 1: see " + log;
                return;
            }
            ++generation;
            const bool back = watcher.WaitFor(1, kLinkRegister, 1, 60);
            ++generation;
            if (!back) {
                reloadFailure = "reload " + std::to_string(k) + " never brought unit 1 back: see " + log;
                return;
            }
            reloadSeconds.push_back(SecondsSince(asked));
        }
    };

    // Records one at a time on the untouched panel, paced byte by byte, each after a pause
    // drawn from 0 to one look period so they land anywhere in it.
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::mt19937 random(settings.seed);
    // The pause is drawn in microseconds, from 0 to pollMs * 1000.
    std::uniform_int_distribution<int> pause(0, static_cast<int>(settings.pollMs * 1000));
    const std::vector<linebench::PlannedRecord> plan = linebench::PlanRecords(settings.seed, 100000, 0.0);
    // At 10 bits a byte, 9600 baud gives 1,041,666 ns per byte, about 1.04 ms.
    const auto byteTime = std::chrono::nanoseconds(10'000'000'000LL / settings.baud);
    std::size_t next = 0;
    Timed steady, during;
    double reloadingFor = 0; // seconds of the reload phase with a reload seen under way
    auto timeRecords = [&](double seconds, bool reloading) {
        const Clock::time_point start = Clock::now();
        while (failure.empty() && SecondsSince(start) < seconds && next < plan.size()) {
            const linebench::PlannedRecord &record = plan[next++];
            Clock::time_point due = Clock::now();
            // `due` advances from the first byte's time, so a late wake does not push every later
            // byte back.
            for (const char byte : record.frame) {
                std::this_thread::sleep_until(due);
                untouched.Send(std::string(1, byte));
                due += byteTime;
            }
            const Clock::time_point lastByte = Clock::now();
            const unsigned long before = generation.load();
            // Waits up to 5 s for the untouched unit's register to show the record's expected
            // word.
            const bool seen = reader->WaitFor(panels, RegisterOf(record.address), record.expected, 5);
            const double took = SecondsSince(lastByte);
            const unsigned long after = generation.load();
            // Timed while one reload ran the whole time, or with none at all.
            if (reloading && !(before == after && before % 2 == 1))
                continue;
            // For example, before = 3 and after = 3 means the whole record fell inside one reload,
            // so it is kept. Before = 2 and after = 3 means a reload began mid-record, so it is
            // skipped, and the skip also bypasses the pause below.
            Timed &timed = reloading ? during : steady;
            ++timed.records;
            if (seen)
                timed.seconds.push_back(took);
            else
                ++timed.unseen;
            if (reloading)
                reloadingFor += took;
            std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        }
    };
    if (failure.empty())
        timeRecords(settings.steadySeconds, false);
    const Clock::time_point reloadsFrom = Clock::now();
    std::thread reloader;
    if (failure.empty()) {
        reloader = std::thread(reloadAgainAndAgain);
        timeRecords(settings.reloadSeconds, true);
        // The reloader checks this flag only between reloads, so the join can wait through a
        // reload that is still under way.
        stopReloading = true;
        reloader.join();
    }
    const double reloadPhase = SecondsSince(reloadsFrom);
    // A reloader failure is reported only when nothing failed earlier.
    if (failure.empty())
        failure = reloadFailure;

    int status = -1;
    // serve is stopped with SIGTERM once it was found serving, and with SIGKILL otherwise.
    if (port != 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // The keeper stops only after serve has exited, so the lines keep being drained until then.
    stopLines = true;
    keeper.join();
    // This is either the exit code or the negated signal number, for example -9 for a process
    // killed by SIGKILL.
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (failure.empty() && exitStatus != 0)
        failure = "serve exited with " + std::to_string(exitStatus) + ": see " + log;

    std::printf(
        "reload: %d panels at %u baud, a look every %u ms; %zu hang-ups each restarting %d panels "
        "(p50 %.2f s, longest %.2f s each); panel %d's record to Modbus, its line time %.2f ms plus a "
        "look %.2f ms:\n",
        panels, settings.baud, settings.pollMs, reloadSeconds.size(), settings.changed,
        linebench::Percentile(reloadSeconds, 50), linebench::Largest(reloadSeconds), panels,
        lineSeconds * 1e3, targetSeconds * 1e3);
    // The last figure is p99 divided by the target, one record's line time plus one look period.
    auto show = [&](const char *name, const Timed &timed) {
        std::printf(
            "  %-15s %ld records, %ld unseen: p50 %.2f ms, p99 %.2f ms, max %.2f ms; p99 %.2fx the target\n",
            name, timed.records, timed.unseen, linebench::Percentile(timed.seconds, 50) * 1e3,
            linebench::Percentile(timed.seconds, 99) * 1e3, linebench::Largest(timed.seconds) * 1e3,
            linebench::Percentile(timed.seconds, 99) / targetSeconds);
    };
    show("no reload", steady);
    show("during reloads", during);
    if (!failure.empty())
        std::printf("  reload case: %s\n", failure.c_str());
    std::fflush(stdout);
    out.Add("reloads", static_cast<unsigned long>(reloadSeconds.size()))
        .Add("reload_seconds_p50", linebench::Percentile(reloadSeconds, 50))
        .Add("reload_seconds_max", linebench::Largest(reloadSeconds))
        .Add("reload_phase_seconds", reloadPhase)
        .Add("timed_during_reloads_seconds", reloadingFor)
        .AddJson("steady", Figures(steady).Text())
        .AddJson("during", Figures(during).Text())
        .Add("exit_status", exitStatus)
        .Add("failure", failure);
    json = out.Text();
    return failure.empty() ? 0 : 1;
}

} // namespace sitebench
