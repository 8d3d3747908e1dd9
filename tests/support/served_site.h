// kelhost serve run as a user runs it, on panels simulated by panelsim: a site's file written
// from a few lines of setup (or serve --port on one panel), serve started, stopped, killed and
// started again over the same file, journal and panels, and everything each program printed.
// Every test that runs serve on simulated panels does it through this.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temporary_folder.h"

namespace kelnf::test {

// One [[panel]] table; its line is the link of its name in the site's folder, with a watchdog
// of one second unless `more` sets one.
struct SitePanel {
    std::string name;
    int unitId = 1;
    std::string commands = "[]";
    std::string more = ""; // more keys of its table, "key = value\n" each
    bool simulated = true; // a panelsim behind its link from the start
};

struct SiteSetup {
    std::string name = "test-site";
    std::vector<SitePanel> panels;
    std::string mqtt = "";  // the [mqtt] table's lines; no table when empty
    bool journaled = true;  // a journal in the site's folder
    // serve --port on the first panel instead of a site's file: `arguments` are its options.
    bool alone = false;
    std::vector<std::string> arguments; // after serve's own: --poll-ms 20 for a site
    std::vector<std::string> environment; // "NAME=VALUE" serve starts with, beside the test's own
    std::vector<std::string> panelOptions = {"--poll-every", "200", "--quiet"};
    bool serveAtOnce = true; // false: serve waits for Start
};

// A site's file for `panels` (each on the link of its name in `folder`) with `journal` (none when
// empty) on its fourth line and the [mqtt] table's `mqtt` lines.
std::string SiteFile(const TemporaryFolder &folder, const std::vector<SitePanel> &panels, const std::string &journal,
                     const std::string &name = "test-site", const std::string &mqtt = "");

class ServedSite {
  public:
    // Writes the file, starts the simulated panels and (unless told to wait) serve.
    explicit ServedSite(SiteSetup setup);
    ~ServedSite(); // kills serve if it still runs
    ServedSite(const ServedSite &) = delete;
    ServedSite &operator=(const ServedSite &) = delete;

    // serve (again, once the last one has ended); its Modbus port, 0 if it did not come up.
    int Start();
    // Stops serve as a service manager does; true if it ended cleanly (a sanitizer's report
    // makes its status other than 0).
    bool Stop();
    void Kill();
    // The file written again for `panels`, and SIGHUP.
    void Reload(std::vector<SitePanel> panels);
    void Rewrite(std::vector<SitePanel> panels);
    void RewriteText(const std::string &text);

    // A panelsim behind the panel's link (a fresh one: a panel restarted), or none.
    void StartPanel(const std::string &name);
    void StopPanel(const std::string &name);

    bool serving() const { return port_ > 0; }
    int port() const { return port_; }
    ChildProcess &serve() { return *serve_; }
    ChildProcess &panel(const std::string &name) { return *panels_.at(name); }
    const std::string &journal() const { return journal_; }
    const std::string &config() const { return config_; }
    std::string Path(const std::string &name) const { return folder_.Path(name.c_str()); }

    // serve's lines that hold `text`, as printed so far.
    std::vector<std::string> Printed(const std::string &text) const;
    // The record numbers serve printed for `panel`, in the order printed.
    std::vector<int> RecordNumbers(const std::string &panel) const;
    // The commands `panel` received, polls' answers left out.
    std::vector<std::string> Commands(const std::string &panel) const;
    // What every serve so far and every panel printed, for failure messages.
    std::string Transcripts() const;

  private:
    std::string FileText() const { return SiteFile(folder_, setup_.panels, journal_, setup_.name, setup_.mqtt); }

    SiteSetup setup_;
    TemporaryFolder folder_;
    std::string config_, journal_, earlier_;
    std::map<std::string, std::unique_ptr<ChildProcess>> panels_;
    std::unique_ptr<ChildProcess> serve_;
    int port_ = 0;
};

} // namespace kelnf::test
