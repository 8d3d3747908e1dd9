/*
 * Starts a thread that only repeats the kernel library's timed wait on its own client and reads
 * its CPU; the destructor stops the client by name and joins the thread, whose loop ends when the
 * wait returns 0.
 */
#include "line/floor_thread.h"

#include <unistd.h>

#include "line/thread_cpu.h"
#include "orbkit.h"

namespace linebench {

FloorThread::FloorThread(const kelhost::DriverLibraries &libraries, const KernelCalls &kernel, std::string clientName)
    : libraries_(libraries), clientName_(std::move(clientName)) {
    uint8_t client = 0;
    if (kernel.makeClient(clientName_.c_str(), 1, 0, &client) != 0)
        return;
    started_ = true;
    thread_ = std::thread([this, client, &kernel] {
        threadId_ = gettid();
        uint8_t message[ORBKIT_MESSAGE_BYTES];
        while (kernel.waitMessage(client, message, 1) != 0) {
        }
        kernel.removeClient(client);
    });
    // Waits until the thread has published its id, so CpuSeconds never reads thread 0.
    while (threadId_.load() == 0)
        std::this_thread::yield();
}

FloorThread::~FloorThread() {
    if (!started_)
        return;
    libraries_.stopClient(clientName_.c_str());
    thread_.join();
}

double FloorThread::CpuSeconds() const { return started_ ? ThreadCpuSeconds(threadId_.load()) : 0; }

} // namespace linebench
