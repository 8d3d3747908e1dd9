// Whether another thread of this process really waits in the kernel (a poll, a read, a lock, a
// sleep), read from /proc/self/task/TID/stat, so a test about a call that is ended while it
// blocks does not, on a loaded machine, end it before it got there. A qemu-run program's
// threads are the host's threads, so this holds under emulation too.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "support/eventually.h"

#ifdef _WIN32

namespace kelnf::test {

// Under wine a thread's state in the host's kernel cannot be read from the Windows program:
// there the wait is a pause, and such a test keeps its weaker form.
using KernelThread = unsigned;
inline KernelThread KernelThreadId() { return 0; }
inline bool AwaitBlocked(KernelThread) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
}

} // namespace kelnf::test

#else

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>

namespace kelnf::test {

using KernelThread = pid_t;

// The calling thread's id in the kernel, for another thread to look at.
inline KernelThread KernelThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True while thread `tid` of this process sleeps in the kernel (state S or D).
inline bool SleepsInKernel(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // "TID (name) STATE ...": the name may hold spaces and parentheses; the state follows the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return false;
    const char state = line[close + 2];
    return state == 'S' || state == 'D';
}

// Until thread `tid` has slept in the kernel on three looks in a row 10 ms apart: a thread on
// its way to the call may sleep a moment on the way (a page, a lock), not three looks long.
inline bool AwaitBlocked(pid_t tid) {
    int inARow = 0;
    return Eventually(
        [&] {
            inARow = SleepsInKernel(tid) ? inARow + 1 : 0;
            return inARow >= 3;
        },
        kPatience, std::chrono::milliseconds(10));
}

} // namespace kelnf::test

#endif
