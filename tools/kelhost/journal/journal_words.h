// What a journal remembers of each panel when serve starts: the words it last had that were not
// zero (the words table, kept with the rows that changed them), and when the panel's last row and
// last record were written, which is when serve last heard of it.
#pragma once

#include <map>
#include <string>

#include "kelhost/gateway/panel_look.h"

namespace kelhost {

struct JournalMemory {
    KnownWords words;
    std::string lastRow;    // journal time; empty: no row names the panel
    std::string lastRecord; // the same for its last record
};

// Each panel's memory, by its name in the journal. False, with `error`, when the file cannot be
// read; a journal without a words table (an older layout) remembers no words.
bool ReadJournalMemory(const std::string &path, std::map<std::string, JournalMemory> &panels, std::string &error);

} // namespace kelhost
