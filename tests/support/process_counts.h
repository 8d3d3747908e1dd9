// What this process holds right now, as the kernel lists it: open descriptors and threads. A
// channel that went away must leave both where they were.
#pragma once

#include <dirent.h>

namespace kelnf::test {

inline int EntriesIn(const char *folder) {
    int count = 0;
    DIR *entries = opendir(folder);
    if (entries == nullptr)
        return -1;
    while (dirent *entry = readdir(entries))
        count += entry->d_name[0] != '.';
    closedir(entries);
    return count;
}

// Without the descriptor that reads the listing.
inline int OpenDescriptors() { return EntriesIn("/proc/self/fd") - 1; }
inline int RunningThreads() { return EntriesIn("/proc/self/task"); }

} // namespace kelnf::test
