// A lock for the driver's few process-wide tables, constant-initialised and allocating nothing:
// a pthread mutex on POSIX systems, a slim reader/writer lock on Windows. (The C++ runtime's
// std::mutex allocates on first use under mingw-w64.) Meets BasicLockable, for std::lock_guard.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kelnf::platform {

class ProcessLock {
  public:
#if defined(_WIN32)
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

  private:
    SRWLOCK lock_ = SRWLOCK_INIT;
#else
    void lock() { pthread_mutex_lock(&lock_); }
    void unlock() { pthread_mutex_unlock(&lock_); }

  private:
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

} // namespace kelnf::platform
