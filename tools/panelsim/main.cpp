// panelsim: plays a fire alarm panel on a pseudo-terminal, for the driver to talk to.
//
// Prints the slave's path as its first line on stdout, then one line for each command the
// driver sends ("~~", "~L", "~N", "~M"; anything else as "? " and hex). What it plays goes to
// stderr.
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/line_validators.h"
#include "panelsim/panel_line.h"
#include "panelsim/scenario.h"

namespace {

// Exit status, as the --help footer and docs/panelsim.md list them.
constexpr int kExitDone = 0;    // stopped, or --check found every line a step
constexpr int kExitScenario = 1; // a scenario line is not a step
constexpr int kExitSetup = 2;   // the scenario file, the pseudo-terminal or the link
constexpr int kExitUsage = 64;  // the command line is wrong

std::atomic<bool> stopRequested{false};

extern "C" void OnStopSignal(int) { stopRequested = true; }

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: a blocked read of stdin returns so the stop is seen
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// Sleeps up to `milliseconds`, waking early on a stop.
void Pause(int milliseconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stopRequested && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
            std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
}

void PrintLine(const std::string &line) {
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Reports what the driver sends, a two-byte command a line.
void ReportCommands(panelsim::PanelLine &line) {
    bool afterTilde = false;
    while (!stopRequested) {
        for (char byte : line.ReceiveSome(std::chrono::milliseconds(50))) {
            if (afterTilde) {
                PrintLine(std::string("~") + byte);
                afterTilde = false;
            } else if (byte == '~') {
                afterTilde = true;
            } else {
                char text[8];
                std::snprintf(text, sizeof text, "? %02x", static_cast<unsigned char>(byte));
                PrintLine(text);
            }
        }
    }
}

class Player {
  public:
    Player(panelsim::PanelLine &line, bool quiet) : line_(line), quiet_(quiet) {}

    // Plays one scenario line; false if the line is not a step, said with where it is.
    bool Play(const std::string &text, const std::string &source, std::size_t lineNumber) {
        panelsim::ScenarioStep step;
        std::string error;
        if (!panelsim::ParseScenarioLine(text, step, error)) {
            std::fprintf(stderr, "%s\n", panelsim::WhereError(source, lineNumber, error).c_str());
            return false;
        }
        if (step.kind == panelsim::ScenarioStep::Kind::Wait)
            Pause(step.milliseconds);
        if (step.kind == panelsim::ScenarioStep::Kind::Send) {
            if (!quiet_)
                std::fprintf(stderr, "panelsim: sent %s\n", step.text.c_str());
            Send(step.bytes);
        }
        return true;
    }

    // A whole frame goes out under the lock, so a periodic poll never lands inside a record.
    // Nothing waits for the driver's answer to a poll: a record may follow right behind it, as
    // it may from a real panel.
    void Send(const std::string &bytes) {
        std::lock_guard<std::mutex> hold(sending_);
        if (!line_.Send(bytes))
            std::fprintf(stderr, "panelsim: the line failed\n");
    }

  private:
    panelsim::PanelLine &line_;
    bool quiet_;
    std::mutex sending_;
};

bool PlayStream(Player &player, std::istream &in) {
    bool clean = true;
    std::size_t lineNumber = 0;
    for (std::string text; !stopRequested && std::getline(in, text);)
        clean = player.Play(text, "<stdin>", ++lineNumber) && clean;
    return clean;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"panelsim: plays a fire alarm panel on a pseudo-terminal, for the KelNF driver to talk to. The "
                 "line's path is the first line on stdout; each command the driver sends follows as a line "
                 "(~~, ~L, ~N, ~M)."};
    app.set_version_flag("--version", std::string("panelsim ") + KELNF_VERSION, "Print the version and exit");
    std::string scenarioPath;
    std::string linkPath;
    unsigned baud = 0;
    int pollEvery = 0;
    bool loop = false;
    bool exitWhenDone = false;
    bool quiet = false;
    bool check = false;
    bool waitForDriver = false;
    app.add_option("scenario", scenarioPath,
                   "Scenario file, one step a line; \"-\" reads the steps from stdin as they come. Without it, "
                   "the built-in scenario")
        ->type_name("SCENARIO");
    app.add_option("--link", linkPath, "Also make PATH a symbolic link to the line's slave, removed at the end")
        ->type_name("PATH");
    app.add_option("--baud", baud,
                   "Pace what is sent at this rate, 10 bit times a byte: one the driver takes (50 to 57600); "
                   "0 sends at once")
        ->type_name("RATE")->capture_default_str()->check(tools::DriverBaud(true));
    app.add_option("--poll-every", pollEvery, "Send the poll byte every MS milliseconds (0: only when the scenario says)")
        ->type_name("MS")->capture_default_str()->check(CLI::Range(0, 3600000).description(""));
    app.add_flag("--loop", loop, "Play the scenario again and again (not with stdin)");
    app.add_flag("--exit", exitWhenDone, "Exit once the scenario is played and the driver has read it all");
    app.add_flag("--wait-for-driver", waitForDriver, "Play nothing until a driver has opened the line");
    app.add_flag("--quiet", quiet, "Do not report each step sent on stderr");
    app.add_flag("--check", check, "Only check the scenario and exit: each line that is not a step is named as FILE:LINE");
    app.footer("Steps: alarm|ack-alarm|clear-alarm|clear-ack-alarm|status POINT [KIND [LABEL...]],\n"
               "       trouble|ack-trouble|clear-trouble|clear-ack-trouble POINT [KIND [LABEL...]] | Tnn,\n"
               "       reset, normal, poll, variant [4 hex bytes], wait MS, raw HEX...\n"
               "Kinds: monitor, control, or another word of up to 7 letters (default smoke).\n"
               "Exit status: 0 stopped (Ctrl-C, or --exit) or every line a step; 1 a scenario line is not a\n"
               "step; 2 the scenario file cannot be read or the pseudo-terminal or link cannot be made;\n"
               "64 a wrong command line.");
    if (int exit = tools::Parse(app, argc, argv, kExitUsage); exit >= 0)
        return exit;

    std::vector<std::string> scenario;
    bool fromStdin = scenarioPath == "-";
    // Where a step comes from, as messages name it.
    const std::string source = scenarioPath.empty() ? "<built-in>" : fromStdin ? "<stdin>" : scenarioPath;
    if (scenarioPath.empty()) {
        scenario = panelsim::DefaultScenario();
    } else if (fromStdin) {
        // Played as the lines come; only a check reads them all first.
        for (std::string text; check && std::getline(std::cin, text);)
            scenario.push_back(text);
    } else {
        std::ifstream file(scenarioPath);
        if (!file) {
            std::fprintf(stderr, "panelsim: cannot read %s\n", scenarioPath.c_str());
            return kExitSetup;
        }
        for (std::string text; std::getline(file, text);)
            scenario.push_back(text);
    }
    std::vector<std::string> errors = panelsim::ScenarioErrors(scenario, source);
    for (const std::string &error : errors)
        std::fprintf(stderr, "%s\n", error.c_str());
    if (!errors.empty())
        return kExitScenario;
    if (check)
        return kExitDone;

    CatchStopSignals();
    bool clean = true;
    try {
        panelsim::PanelLine line(linkPath, baud);
        PrintLine(line.slavePath());
        std::fprintf(stderr, "panelsim: panel on %s%s%s\n", line.slavePath().c_str(),
                     linkPath.empty() ? "" : ", linked from ", linkPath.c_str());
        Player player(line, quiet);
        std::thread reporter(ReportCommands, std::ref(line));
        while (waitForDriver && !stopRequested && !line.DriverAttached())
            Pause(20);
        std::thread poller([&] {
            while (pollEvery > 0 && !stopRequested) {
                Pause(pollEvery);
                if (!stopRequested)
                    player.Send(std::string(1, 0x05));
            }
        });

        do {
            if (fromStdin) {
                clean = PlayStream(player, std::cin) && clean;
            } else {
                for (std::size_t i = 0; i < scenario.size() && !stopRequested; ++i)
                    player.Play(scenario[i], source, i + 1);
            }
        } while (loop && !fromStdin && !stopRequested);

        if (exitWhenDone) {
            // Let the driver read what is still queued, for up to five seconds.
            for (int i = 0; i < 250 && line.PendingTowardsDriver() > 0 && !stopRequested; ++i)
                Pause(20);
            stopRequested = true;
        }
        while (!stopRequested)
            Pause(100);
        poller.join();
        reporter.join();
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "panelsim: %s\n", failure.what());
        return kExitSetup;
    }
    return clean ? kExitDone : kExitScenario;
}
