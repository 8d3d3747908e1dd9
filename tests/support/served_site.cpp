/*
 * Runs kelhost serve and panelsim as child processes for one test site. The constructor places the
 * config and journal in a temporary folder, writes the site file from the setup, starts a panelsim
 * for each simulated panel, and usually starts serve. Start reads serve's Modbus port from the
 * line serve prints, and keeps the transcript of the previous serve in earlier_ for Transcripts.
 * Rewrite and Reload regenerate the file from setup_.panels. Stop, Kill, Reload, Printed and
 * RecordNumbers dereference serve_, so Start must have run first.
 */
#include "support/served_site.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <utility>

#include "support/file_text.h"

namespace kelnf::test {

namespace {

// Far beyond any start or stop; only ends a test that would otherwise hang.
constexpr std::chrono::seconds kServeWait{120};

} // namespace

// Each panel's port is the path of its name in the folder, and each panel gets retry_max = 1. Each
// also gets watchdog = 1 unless its `more` text contains "watchdog".
std::string SiteFile(const TemporaryFolder &folder, const std::vector<SitePanel> &panels, const std::string &journal,
                     const std::string &name, const std::string &mqtt) {
    // With Modbus port 0 the real port is unknown here; Start reads it back from serve's output.
    std::string text = "[site]\nname = \"" + name + "\"\nmodbus = \"127.0.0.1:0\"\n";
    if (!journal.empty())
        text += "journal = \"" + journal + "\"\n";
    if (!mqtt.empty())
        text += "\n[mqtt]\n" + mqtt;
    for (const SitePanel &panel : panels)
        text += "\n[[panel]]\nname = \"" + panel.name + "\"\nport = \"" + folder.Path(panel.name.c_str()) +
                "\"\nunit_id = " + std::to_string(panel.unitId) + "\ncommands = " + panel.commands +
                "\nretry_max = 1\n" + (panel.more.find("watchdog") == std::string::npos ? "watchdog = 1\n" : "") +
                panel.more;
    return text;
}

ServedSite::ServedSite(SiteSetup setup) : setup_(std::move(setup)) {
    config_ = folder_.Path("site.toml");
    // An empty journal path makes SiteFile leave out the journal key.
    journal_ = setup_.journaled ? folder_.Path("site.db") : "";
    // Alone mode runs serve --port with no site file, so none is written.
    if (!setup_.alone)
        WriteFile(config_, FileText());
    for (const SitePanel &panel : setup_.panels)
        if (panel.simulated)
            StartPanel(panel.name);
    if (setup_.serveAtOnce)
        Start();
}

ServedSite::~ServedSite() {
    if (serve_)
        serve_->Signal(SIGKILL);
}

int ServedSite::Start() {
    // The old serve's transcript is saved before serve_ is replaced, so Transcripts still shows
    // it.
    if (serve_)
        earlier_ += serve_->Transcript();
    std::vector<std::string> command;
    if (!setup_.environment.empty()) {
        // Only when variables are given: env drops WATCHDOG_PID, applies the NAME=VALUE pairs, and
        // then runs the command that follows.
        command = {"/usr/bin/env", "-u", "WATCHDOG_PID"};
        command.insert(command.end(), setup_.environment.begin(), setup_.environment.end());
    }
    std::string serving;
    if (setup_.alone) {
        // at(0) throws if an alone setup has no panel.
        const std::vector<std::string> own = {KELHOST_PATH, "serve", "--port", Path(setup_.panels.at(0).name),
                                              "--modbus", "127.0.0.1:0"};
        command.insert(command.end(), own.begin(), own.end());
        if (setup_.journaled)
            command.insert(command.end(), {"--journal", journal_});
        serving = "modbus: serving on 127.0.0.1:";
    } else {
        command.insert(command.end(), {KELHOST_PATH, "serve", "--config", config_, "--poll-ms", "20"});
        serving = "modbus: serving site " + setup_.name + " on 127.0.0.1:";
    }
    command.insert(command.end(), setup_.arguments.begin(), setup_.arguments.end());
    serve_ = std::make_unique<ChildProcess>(command);
    port_ = 0;
    // A negative line means the serving line never appeared within kServeWait, and port_ stays 0.
    const int line = serve_->WaitForOutput(serving, 0, kServeWait);
    if (line >= 0) {
        const std::string text = serve_->OutputLines()[static_cast<std::size_t>(line)];
        port_ = std::stoi(text.substr(text.find("127.0.0.1:") + 10));
    }
    return port_;
}

bool ServedSite::Stop() {
    serve_->Signal(SIGTERM);
    const int status = serve_->Wait(kServeWait);
    // A negative status from Wait, an exit by signal, or any nonzero code all count as not clean.
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ServedSite::Kill() {
    serve_->Signal(SIGKILL);
    serve_->Wait(kServeWait);
}

void ServedSite::Reload(std::vector<SitePanel> panels) {
    Rewrite(std::move(panels));
    // The file is rewritten before SIGHUP, so serve rereads the new panels.
    serve_->Signal(SIGHUP);
}

void ServedSite::Rewrite(std::vector<SitePanel> panels) {
    setup_.panels = std::move(panels);
    WriteFile(config_, FileText());
}

void ServedSite::RewriteText(const std::string &text) { WriteFile(config_, text); }

void ServedSite::StartPanel(const std::string &name) {
    // The previous panelsim for this name is dropped before a new one links the same path.
    panels_.erase(name);
    std::vector<std::string> command = {PANELSIM_PATH, "-", "--link", Path(name)};
    command.insert(command.end(), setup_.panelOptions.begin(), setup_.panelOptions.end());
    auto panel = std::make_unique<ChildProcess>(command);
    panel->WaitForOutput("/dev/pts/");
    panels_[name] = std::move(panel);
}

void ServedSite::StopPanel(const std::string &name) { panels_.erase(name); }

std::vector<std::string> ServedSite::Printed(const std::string &text) const {
    std::vector<std::string> lines;
    for (const std::string &line : serve_->OutputLines())
        if (line.find(text) != std::string::npos)
            lines.push_back(line);
    return lines;
}

std::vector<int> ServedSite::RecordNumbers(const std::string &panel) const {
    std::vector<int> numbers;
    // Matches " east: #12 " and captures 12. The panel name goes into the pattern as written.
    const std::regex record(" " + panel + ": #([0-9]+) ");
    std::smatch match;
    for (const std::string &line : serve_->OutputLines())
        if (std::regex_search(line, match, record))
            numbers.push_back(std::stoi(match[1]));
    return numbers;
}

std::vector<std::string> ServedSite::Commands(const std::string &panel) const {
    std::vector<std::string> commands;
    for (const std::string &line : panels_.at(panel)->OutputLines())
        if (line.size() == 2 && line[0] == '~' && line != "~~")
            commands.push_back(line);
    return commands;
}

std::string ServedSite::Transcripts() const {
    std::string text;
    if (!earlier_.empty())
        text += "--- earlier serves\n" + earlier_;
    // Before the first Start, serve_ is null and only the heading is written.
    text += "--- serve " + setup_.name + "\n" + (serve_ ? serve_->Transcript() : "");
    for (const auto &[name, panel] : panels_)
        text += "--- panel " + name + "\n" + panel->Transcript();
    return text;
}

} // namespace kelnf::test
