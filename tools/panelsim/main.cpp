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

#include "panelsim/panel_line.h"
#include "panelsim/scenario.h"

namespace {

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

    // Plays one scenario line; false if the line is not a step.
    bool Play(const std::string &text) {
        panelsim::ScenarioStep step;
        std::string error;
        if (!panelsim::ParseScenarioLine(text, step, error)) {
            std::fprintf(stderr, "panelsim: %s\n", error.c_str());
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
    for (std::string text; !stopRequested && std::getline(in, text);)
        clean = player.Play(text) && clean;
    return clean;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"panelsim: a fire alarm panel on a pseudo-terminal, for the KelNF driver to talk to"};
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
                   "Scenario file, one step a line; \"-\" reads stdin. Without it, the built-in scenario.");
    app.add_option("--link", linkPath, "Also make PATH a symbolic link to the line's slave");
    app.add_option("--baud", baud, "Pace what is sent at this baud rate (10 bit times a byte); 0 sends at once");
    app.add_option("--poll-every", pollEvery, "Send the poll byte every MS milliseconds (0: only when the scenario says)")
        ->check(CLI::Range(0, 3600000));
    app.add_flag("--loop", loop, "Play the scenario again and again");
    app.add_flag("--exit", exitWhenDone, "Exit once the scenario is played and the driver has read it all");
    app.add_flag("--wait-for-driver", waitForDriver, "Play nothing until a driver has opened the line");
    app.add_flag("--quiet", quiet, "Do not report each step sent on stderr");
    app.add_flag("--check", check, "Only check the scenario and exit (0 if every line is a step)");
    app.footer("Steps: alarm|ack-alarm|clear-alarm|clear-ack-alarm|status POINT [KIND [LABEL...]],\n"
               "       trouble|ack-trouble|clear-trouble|clear-ack-trouble POINT [KIND [LABEL...]] | Tnn,\n"
               "       reset, normal, poll, variant [4 hex bytes], wait MS, raw HEX...\n"
               "Kinds: monitor, control, or another word of up to 7 letters (default smoke).");
    CLI11_PARSE(app, argc, argv);

    std::vector<std::string> scenario;
    bool fromStdin = scenarioPath == "-";
    if (scenarioPath.empty()) {
        scenario = panelsim::DefaultScenario();
    } else if (!fromStdin) {
        std::ifstream file(scenarioPath);
        if (!file) {
            std::fprintf(stderr, "panelsim: cannot read %s\n", scenarioPath.c_str());
            return 2;
        }
        for (std::string text; std::getline(file, text);)
            scenario.push_back(text);
    }
    bool clean = true;
    for (const std::string &text : scenario) {
        panelsim::ScenarioStep step;
        std::string error;
        if (!panelsim::ParseScenarioLine(text, step, error)) {
            std::fprintf(stderr, "panelsim: %s: %s\n", text.c_str(), error.c_str());
            clean = false;
        }
    }
    if (!clean || check)
        return clean ? 0 : 1;

    CatchStopSignals();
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
                PlayStream(player, std::cin);
            } else {
                for (const std::string &text : scenario) {
                    if (stopRequested)
                        break;
                    player.Play(text);
                }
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
        return 2;
    }
    return 0;
}
