// The change lines of serve: each look's log lines, feed entries (or, without the feed, image
// changes) and link notices, a line each, through the printer's queue. With a journal, an
// entry's, change's or link's line is printed once the journal holds its row, so a process
// killed at any moment has journaled every change it printed; a journal that cannot keep up
// holds a line back for a second at most, and never holds the look that hands it over.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kelhost/feed/entry_lines.h"
#include "kelhost/model/clock_text.h"
#include "kelhost/feed/feed_coalescer.h"
#include "kelhost/gateway/look_output.h"
#include "kelhost/print/line_printer.h"

namespace kelhost {

class PrintOutput : public LookOutput {
  public:
    // `journalCaughtUp` says whether every row handed to the journal is written; none: no
    // journal, and lines go out at once.
    explicit PrintOutput(LinePrinter &printer, std::function<bool()> journalCaughtUp = {})
        : printer_(printer), journalCaughtUp_(std::move(journalCaughtUp)) {}

    void Take(const PanelLook &look) override {
        for (const std::string &line : look.logLines)
            printer_.Add(line);
        const auto now = std::chrono::steady_clock::now();
        // Runs of cut and lost entries are a line per second, as in the journal.
        std::vector<FeedEntry> records;
        runs_.Take(look.name, look.port, look.records, records);
        for (const FeedEntry &entry : records)
            held_.push_back({Named(look.name, RecordLine(entry)), now});
        for (const std::string &change : look.changes)
            held_.push_back({Named(look.name, change), now});
        for (const std::string &notice : look.linkNotices)
            held_.push_back({Named(look.name, notice), now});
        std::vector<CoalescedEntry> released;
        runs_.TakeDue(UtcClockText(), released);
        for (const CoalescedEntry &run : released)
            held_.push_back({Named(run.name, RecordLine(run.entry)), now});
        const bool caughtUp = !journalCaughtUp_ || journalCaughtUp_();
        while (!held_.empty() && (caughtUp || now - held_.front().since >= kLongestHold)) {
            printer_.Add(held_.front().text);
            held_.pop_front();
        }
    }

    bool Alive(std::chrono::steady_clock::duration limit) override { return printer_.Alive(limit); }

    // The lines still held go to the printer, which the run stops last.
    void End() override {
        std::vector<CoalescedEntry> released;
        runs_.TakeAll(released);
        for (const CoalescedEntry &run : released)
            held_.push_back({Named(run.name, RecordLine(run.entry)), std::chrono::steady_clock::now()});
        for (const Held &line : held_)
            printer_.Add(line.text);
        held_.clear();
    }

  private:
    // In a site, each line names its panel.
    static std::string Named(const std::string &name, const std::string &line) {
        return name.empty() ? line : name + ": " + line;
    }
    static constexpr std::chrono::seconds kLongestHold{1};
    struct Held {
        std::string text;
        std::chrono::steady_clock::time_point since;
    };
    LinePrinter &printer_;
    std::function<bool()> journalCaughtUp_;
    std::deque<Held> held_;
    FeedCoalescer runs_;
};

} // namespace kelhost
