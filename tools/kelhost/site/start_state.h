// What each panel of a site starts with when serve starts: the words its journal remembers,
// served restored until the panel confirms them, and the lines its first look says: how many
// words were restored and when the panel's last record came, and the time serve was not
// running, whose records are not known. A site without a journal has nothing to restore, and
// each panel says so.
#pragma once

#include <map>
#include <string>

#include "kelhost/config/site_config.h"
#include "kelhost/journal/journal_words.h"
#include "kelhost/site/site_gateway.h"

namespace kelhost {

// `memory`: what the journal remembers by panel name (a panel served alone: by its port); null
// for a site without a journal.
// `now`: serve's start, in the journal's time.
std::map<std::string, PanelStartState> StartStates(const SiteConfig &site,
                                                   const std::map<std::string, JournalMemory> *memory,
                                                   const std::string &now);

// The same for one panel, by its name in the journal (a panel served alone: its port).
PanelStartState StartStateOf(const std::string &name, const std::map<std::string, JournalMemory> *memory,
                             const std::string &now);

// The line a panel of a site without a journal starts with.
extern const char *const kNothingRestored;

} // namespace kelhost
