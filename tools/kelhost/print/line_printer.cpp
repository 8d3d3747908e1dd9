#include "kelhost/print/line_printer.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "kelhost/model/clock_text.h"
#include "kelhost/gateway/bounded_queue.h"

namespace kelhost {

struct LinePrinter::Shared {
    Shared(int descriptor, std::size_t capacity) : fd(descriptor), queue(capacity) {}
    const int fd;
    BoundedQueue<std::string> queue;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    // When the thread last came back to its queue: it does at least every half second unless a
    // write holds it.
    std::atomic<std::chrono::steady_clock::rep> lastPass{std::chrono::steady_clock::now().time_since_epoch().count()};
};

namespace {

// False when the reader is gone for good (a closed pipe, a write error).
bool WriteWhole(int fd, const std::string &text) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t put = write(fd, text.data() + written, text.size() - written);
        if (put > 0) {
            written += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN) { // a descriptor someone made non-blocking
            pollfd wait{fd, POLLOUT, 0};
            poll(&wait, 1, 1000);
            continue;
        }
        return false;
    }
    return true;
}

void Run(const std::shared_ptr<LinePrinter::Shared> &shared) {
    bool writing = true;
    for (;;) {
        shared->lastPass.store(std::chrono::steady_clock::now().time_since_epoch().count());
        uint64_t missed = 0;
        std::vector<std::string> lines = shared->queue.TakeAll(std::chrono::milliseconds(500), missed);
        std::string text;
        for (const std::string &line : lines)
            text += line;
        // Lines that found the queue full are said to be missing where they would have been.
        if (missed > 0)
            text += ClockText() + " " + std::to_string(missed) + " line" + (missed == 1 ? "" : "s") +
                    " not shown: standard output was not read\n";
        if (writing && !text.empty())
            writing = WriteWhole(shared->fd, text);
        if (lines.empty() && missed == 0 && shared->queue.closed())
            break;
    }
    std::lock_guard<std::mutex> hold(shared->lock);
    shared->done = true;
    shared->ended.notify_all();
}

} // namespace

std::string PrintableText(const std::string &text) {
    std::string shown;
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) {
            shown += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case '\n': shown += "\\n"; break;
        case '\r': shown += "\\r"; break;
        case '\t': shown += "\\t"; break;
        default: {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        }
        }
    }
    return shown;
}

LinePrinter::LinePrinter(int fd, std::size_t capacity) : shared_(std::make_shared<Shared>(fd, capacity)) {
    std::thread([shared = shared_] { Run(shared); }).detach();
}

LinePrinter::~LinePrinter() { Stop(std::chrono::milliseconds(2000)); }

void LinePrinter::Add(const std::string &text) {
    std::lock_guard<std::mutex> hold(stamping_);
    shared_->queue.Put(ClockText() + " " + PrintableText(text) + "\n");
}

std::size_t LinePrinter::waiting() { return shared_->queue.waiting(); }

bool LinePrinter::Moving(std::chrono::steady_clock::duration limit) {
    const std::chrono::steady_clock::time_point lastPass{std::chrono::steady_clock::duration(shared_->lastPass.load())};
    return std::chrono::steady_clock::now() - lastPass < limit;
}

void LinePrinter::Stop(std::chrono::milliseconds limit) {
    {
        std::lock_guard<std::mutex> hold(stamping_);
        if (stopped_)
            return;
        stopped_ = true;
    }
    shared_->queue.Close();
    std::unique_lock<std::mutex> hold(shared_->lock);
    shared_->ended.wait_for(hold, limit, [&] { return shared_->done; });
}

} // namespace kelhost
