#include <windows.h>

#include "platform/thread.h"

namespace kelnf::platform {
namespace {

// The entry and its argument, on the starting thread's stack until the new thread has taken
// them, so starting a thread allocates nothing.
struct Handoff {
    ThreadEntry entry;
    void *argument;
    SRWLOCK lock;
    CONDITION_VARIABLE taken;
    bool done;
};

DWORD WINAPI RunThread(LPVOID raw) {
    Handoff &handoff = *static_cast<Handoff *>(raw);
    ThreadEntry entry = handoff.entry;
    void *argument = handoff.argument;
    AcquireSRWLockExclusive(&handoff.lock);
    handoff.done = true;
    WakeConditionVariable(&handoff.taken); // under the lock: the starter's stack frame ends once it sees done
    ReleaseSRWLockExclusive(&handoff.lock);
    entry(argument);
    return 0;
}

// A thread runs this module's code until after its last visible act (its client's removal),
// so a host that unloads the module once it sees that act must not take the code away:
// the module stays loaded for the rest of the process, as the ELF build's nodelete does.
bool PinThisModule() {
    HMODULE module = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCSTR>(&RunThread), &module) != 0;
}

} // namespace

bool SystemStartDetachedThread(ThreadEntry entry, void *argument, std::size_t stackBytes) {
    if (!PinThisModule())
        return false;
    Handoff handoff{entry, argument, SRWLOCK_INIT, CONDITION_VARIABLE_INIT, false};
    HANDLE thread = CreateThread(nullptr, stackBytes, RunThread, &handoff, 0, nullptr);
    if (thread == nullptr)
        return false;
    AcquireSRWLockExclusive(&handoff.lock);
    while (!handoff.done)
        SleepConditionVariableSRW(&handoff.taken, &handoff.lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&handoff.lock);
    CloseHandle(thread); // nobody joins it
    return true;
}

void SleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }

} // namespace kelnf::platform
