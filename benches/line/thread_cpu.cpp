#include "line/thread_cpu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>

namespace linebench {

std::vector<pid_t> ThreadIds() {
    std::vector<pid_t> ids;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(tasks)) {
            if (entry->d_name[0] != '.')
                ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
        }
        closedir(tasks);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<pid_t> NewThreadIds(const std::vector<pid_t> &before, const std::vector<pid_t> &after) {
    std::vector<pid_t> fresh;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(fresh));
    return fresh;
}

double ThreadCpuSeconds(pid_t threadId) {
    // Linux names the CPU clock of any thread of the calling process by its id: the thread
    // flag (4) and the scheduler's nanosecond clock (2) below the inverted id. This is the clock
    // pthread_getcpuclockid gives, for a thread that is not ours to name by pthread_t.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(threadId)) << 3) | 6;
    timespec now{};
    if (clock_gettime(clock, &now) != 0)
        return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long ResidentKiB() {
    long kib = -1;
    if (FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                kib = std::strtol(line + 6, nullptr, 10);
        }
        std::fclose(status);
    }
    return kib;
}

} // namespace linebench
