// An output's own queue and thread, as an output with I/O of its own runs: the look loop (or
// any caller) puts and never waits; once `capacity` items wait, what comes next is counted, not
// kept; the thread takes everything waiting as one batch and hands it, with the count of what
// was not kept since the last batch, to the output's writer, so the output says exactly how much
// it missed. It is alive unless one batch's write has held the thread for the limit asked.
//
// A writer blocked for good (a pipe nobody reads) must not hold the end of serve: the thread and
// what it shares with the output outlive the output, and end with the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kelhost/gateway/bounded_queue.h"
#include "kelhost/gateway/busy_watch.h"

namespace kelhost {

template <typename Item> class QueuedOutput {
  public:
    // Writes one batch, oldest first; `dropped`: items not kept since the last batch. Runs on the
    // output's thread alone.
    using Writer = std::function<void(std::vector<Item> &batch, uint64_t dropped)>;

    // `idle`: when not zero, the writer is also called with an empty batch after this long
    // without one, for an output with work of its own between batches (a broker's retries).
    QueuedOutput(std::size_t capacity, Writer write, std::chrono::milliseconds idle = {})
        : shared_(std::make_shared<Shared>(capacity, std::move(write), idle)) {
        std::thread([shared = shared_] { Run(*shared); }).detach();
    }
    ~QueuedOutput() { Stop(std::chrono::milliseconds(2000)); }
    QueuedOutput(const QueuedOutput &) = delete;
    QueuedOutput &operator=(const QueuedOutput &) = delete;

    // Keeps `item` unless the queue is full or stopped; false when it was counted instead.
    bool Put(Item item) { return shared_->queue.Put(std::move(item)); }
    // Items waiting to be written.
    std::size_t waiting() { return shared_->queue.waiting(); }
    // False once one batch's write has held the thread for `limit`.
    bool Alive(std::chrono::steady_clock::duration limit) const { return shared_->watch.Alive(limit); }

    // Takes no more, and gives the thread `limit` to write what waits; a writer still held then
    // keeps the rest. Later calls do nothing.
    void Stop(std::chrono::milliseconds limit) {
        if (stopped_.exchange(true))
            return;
        shared_->queue.Close();
        std::unique_lock<std::mutex> hold(shared_->lock);
        shared_->ended.wait_for(hold, limit, [&] { return shared_->done; });
    }
    // Stop, waiting for the last batch however long it takes: for a writer that uses its output
    // and never blocks for long.
    void StopAndWait() {
        Stop(std::chrono::milliseconds(0));
        std::unique_lock<std::mutex> hold(shared_->lock);
        shared_->ended.wait(hold, [&] { return shared_->done; });
    }

  private:
    struct Shared {
        Shared(std::size_t capacity, Writer writer, std::chrono::milliseconds idleWrite)
            : queue(capacity), write(std::move(writer)), idle(idleWrite) {}
        BoundedQueue<Item> queue;
        Writer write;
        const std::chrono::milliseconds idle;
        BusyWatch watch;
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
    };

    static void Run(Shared &shared) {
        for (;;) {
            uint64_t dropped = 0;
            const auto wait = shared.idle.count() > 0 ? shared.idle : std::chrono::milliseconds(500);
            std::vector<Item> batch = shared.queue.TakeAll(wait, dropped);
            const bool empty = batch.empty() && dropped == 0;
            if (!empty || shared.idle.count() > 0) {
                shared.watch.Enter();
                shared.write(batch, dropped);
                shared.watch.Leave();
            }
            if (empty && shared.queue.closed())
                break;
        }
        std::lock_guard<std::mutex> hold(shared.lock);
        shared.done = true;
        shared.ended.notify_all();
    }

    std::shared_ptr<Shared> shared_;
    std::atomic<bool> stopped_{false};
};

} // namespace kelhost
