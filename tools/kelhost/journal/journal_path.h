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

// Whether the recorder could make or write the journal at `path` now, looked at without making
// anything: its folder is a directory on a file system that holds files (not /proc, /sys and
// their kin), this user may make files there (SQLite makes the -wal and -shm beside the
// journal), and a journal already there may be written. False with `reason`, which completes
// "journal \"PATH\" ...": "cannot be made: its folder /proc is the kernel's proc file system,
// which holds no journal".
bool JournalFolderUsable(const std::string &path, std::string &reason);

} // namespace kelhost
