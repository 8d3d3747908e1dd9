// The CPU time of single threads of this process, found by their kernel thread ids: the
// driver's receive threads are started inside the driver, so the benchmarks find them as the
// threads that appear while a channel starts.
#pragma once

#include <sys/types.h>
#include <vector>

namespace linebench {

// The kernel ids of this process's threads, from /proc/self/task.
std::vector<pid_t> ThreadIds();

// The ids in `after` that are not in `before`.
std::vector<pid_t> NewThreadIds(const std::vector<pid_t> &before, const std::vector<pid_t> &after);

// CPU time the thread has used, user and system, in seconds; -1 once the thread has ended.
double ThreadCpuSeconds(pid_t threadId);

// The process's CPU time, every thread, in seconds.
double ProcessCpuSeconds();

// Resident memory of the process in KiB (VmRSS).
long ResidentKiB();

} // namespace linebench
