#include "kelhost/print/line_printer.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "kelhost/model/clock_text.h"

namespace kelhost {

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

// Lines that found the queue full are said to be missing where they would have been; once the
// reader is gone for good, nothing more is written.
QueuedOutput<std::string>::Writer LineWriter(int fd) {
    return [fd, writing = true](std::vector<std::string> &lines, uint64_t missed) mutable {
        std::string text;
        for (const std::string &line : lines)
            text += line;
        if (missed > 0)
            text += ClockText() + " " + std::to_string(missed) + " line" + (missed == 1 ? "" : "s") +
                    " not shown: standard output was not read\n";
        if (writing && !text.empty())
            writing = WriteWhole(fd, text);
    };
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

LinePrinter::LinePrinter(int fd, std::size_t capacity) : output_(capacity, LineWriter(fd)) {}

LinePrinter::~LinePrinter() { Stop(std::chrono::milliseconds(2000)); }

void LinePrinter::Add(const std::string &text) {
    std::lock_guard<std::mutex> hold(stamping_);
    output_.Put(ClockText() + " " + PrintableText(text) + "\n");
}

std::size_t LinePrinter::waiting() { return output_.waiting(); }

bool LinePrinter::Alive(std::chrono::steady_clock::duration limit) const { return output_.Alive(limit); }

void LinePrinter::Stop(std::chrono::milliseconds limit) { output_.Stop(limit); }

} // namespace kelhost
