// A queue between the look loop and one output: the loop puts and never waits; the output's own
// thread takes. When the output has fallen so far behind that the queue is full, what comes
// next is not kept but counted, so the output can say exactly how much it missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace kelhost {

template <typename Item> class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // Keeps `item` unless the queue is full or closed; false when it was not kept.
    bool Put(Item item) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (closed_ || items_.size() >= capacity_) {
                ++missed_;
                return false;
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // Everything waiting, oldest first, and how many items were not kept since the last take.
    // Waits up to `limit` for the first; returns at once when closed.
    std::vector<Item> TakeAll(std::chrono::milliseconds limit, uint64_t &missed) {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait_for(hold, limit, [&] { return closed_ || !items_.empty() || missed_ > 0; });
        std::vector<Item> taken(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
        items_.clear();
        missed = missed_;
        missed_ = 0;
        return taken;
    }

    // Takes no more; a waiting TakeAll returns.
    void Close() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    bool closed() {
        std::lock_guard<std::mutex> hold(lock_);
        return closed_;
    }

    std::size_t waiting() {
        std::lock_guard<std::mutex> hold(lock_);
        return items_.size();
    }

  private:
    const std::size_t capacity_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Item> items_;
    uint64_t missed_ = 0;
    bool closed_ = false;
};

} // namespace kelhost
