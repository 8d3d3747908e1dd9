/*
 * Turns a site file into the lines that serve and serve --check print, and checks the file.
 * CheckSiteFile reads it with ReadSiteConfig, tests the journal folder and warns when there is no
 * journal. Only then does it build its summary from PanelsText, the mqtt fields and BacnetText,
 * which use CommandsText. TakeMqttUrl changes the SiteConfig in place before such a summary is
 * made.
 */
#include "kelhost/site/site_summary.h"

#include <cstdio>
#include <vector>

#include "kelhost/config/mqtt_table.h"
#include "kelhost/cli/exit_status.h"
#include "kelhost/journal/journal_path.h"

namespace kelhost {

// For example, {"reset", "silence"} with " / " gives "reset / silence"; the set's order decides
// the order in the text.
std::string CommandsText(const std::set<std::string> &commands, const std::string &separator) {
    if (commands.empty())
        return "no commands";
    std::string text;
    for (const std::string &command : commands)
        text += (text.empty() ? "" : separator) + command;
    return text;
}

std::string PanelsText(const SiteConfig &site) {
    std::string text;
    // A panel with no commands shows no rate, as in "west unit 2 (no commands)".
    for (const PanelConfig &panel : site.panels)
        text += (text.empty() ? "" : "; ") + panel.name + " unit " + std::to_string(panel.unitId) + " (" +
                CommandsText(panel.commands) +
                (panel.commands.empty() ? "" : ", at most " + std::to_string(panel.commandRate) + " a second") +
                ")";
    return text;
}

std::string TakeMqttUrl(const std::string &url, SiteConfig &site) {
    // An empty url leaves the file's [mqtt] table untouched.
    if (url.empty())
        return "";
    // On a parse error, the defaults are not filled in and the message is returned.
    if (std::string why = ParseMqttUrl(url, site.mqtt); !why.empty())
        return why;
    // The defaults come from the site's name and are filled only after the url has parsed.
    site_file::FillMqttDefaults(site.name, site.mqtt);
    return "";
}

// "; bacnet device 1000 on 0.0.0.0:47808, the panels on network 5: east 1001 (1000 points, 100
// trouble entries)", or "" without [bacnet].
static std::string BacnetText(const SiteConfig &site) {
    if (!site.bacnet.enabled)
        return "";
    std::string text = "; bacnet device " + std::to_string(site.bacnet.deviceInstance) + " on " + site.bacnet.listen +
                       ", the panels on network " + std::to_string(site.bacnet.network) + ":";
    for (const PanelConfig &panel : site.panels)
        text += (&panel == &site.panels.front() ? " " : ", ") + panel.name + " " +
                std::to_string(panel.bacnet.instance) + " (" + std::to_string(panel.bacnet.points.count()) +
                " points, " + std::to_string(panel.bacnet.troubles.count()) + " trouble entries)";
    if (!site.bacnet.bbmd.empty())
        text += "; registered with the BBMD " + site.bacnet.bbmd + " every " +
                std::to_string(site.bacnet.bbmdTtlSeconds / 2) + " s";
    return text;
}

int CheckSiteFile(const std::string &path, bool sayWhenRight) {
    SiteConfig site;
    std::vector<std::string> errors;
    if (!ReadSiteConfig(path, site, errors)) {
        for (const std::string &error : errors)
            std::fprintf(stderr, "%s\n", error.c_str());
        return kExitConfig;
    }
    // The start would refuse a journal it cannot make or write: so does the check, without
    // making anything.
    if (std::string why; !site.journal.empty() && !JournalFolderUsable(site.journal, why)) {
        std::fprintf(stderr, "%s:%d: site: journal \"%s\" %s\n", path.c_str(), site.journalLine, site.journal.c_str(),
                     why.c_str());
        return kExitConfig;
    }
    // This is only a warning: the check still returns kExitDone.
    if (site.journal.empty())
        std::fprintf(stderr,
                     "%s: warning: the site has no journal: after a restart, what stood before is not known "
                     "until each panel sends it again; a journal is recommended for every site\n",
                     path.c_str());
    // The summary goes to stdout only when asked for; errors and the warning go to stderr.
    if (sayWhenRight)
        std::printf("%s: site %s, %zu panel%s: %s%s%s\n", path.c_str(), site.name.c_str(), site.panels.size(),
                    site.panels.size() == 1 ? "" : "s", PanelsText(site).c_str(),
                    site.mqtt.url.empty()
                        ? ""
                        : ("; mqtt " + site.mqtt.url + " under " + site.mqtt.topicRoot + "/").c_str(),
                    BacnetText(site).c_str());
    return kExitDone;
}

} // namespace kelhost
