// What sits at a journal's path, looked at before SQLite opens it: a FIFO would hang the first
// read, and a directory or a device is no journal whatever it holds.
#pragma once

#include <string>

namespace kelhost {

enum class JournalPathState {
    Missing,
    RegularFile,
    Other, // `reason` completes "FILE ...": "is not a kelhost journal: a FIFO"
};

// Follows symbolic links, as opening the path would.
JournalPathState LookAtJournalPath(const std::string &path, std::string &reason);

} // namespace kelhost
