/*
 * Holds, per panel, at most one run of cut entries and one of lost entries, keyed by name and
 * port. Take passes content entries straight through after releasing the held runs. It merges a
 * cut or lost entry into the held run of its kind when both fall in the same second, and otherwise
 * releases the held runs and starts a new one. TakeDue releases runs once their second has passed,
 * and TakeAll releases every run, each tagged with the panel's name and port.
 */
#include "kelhost/feed/feed_coalescer.h"

#include <algorithm>

#include "kelhost/feed/record_text.h"
#include "kelnf_line.h"

namespace kelhost {
namespace {

// "2026-12-12T16:00:01": the second a time falls in, as text, so text order is time order.
std::string SecondOf(const std::string &time) { return time.substr(0, 19); }

// Only cut and lost entries are merged; records and variants never are.
bool Merges(const FeedEntry &entry) {
    return entry.kind == FeedEntry::Kind::Cut || entry.kind == FeedEntry::Kind::Lost;
}

// The last number an entry covers: an already merged run's lastSequence, else for a Lost its
// sequence + lost - 1, else its own number. A Lost #30 with 5 lost gives 34.
uint64_t LastOf(const FeedEntry &entry) {
    if (entry.lastSequence != 0)
        return entry.lastSequence;
    return entry.kind == FeedEntry::Kind::Lost && entry.lost > 0 ? entry.sequence + entry.lost - 1 : entry.sequence;
}

// `entry` added to the run `run`, of its kind: the count, the last number, the words. The run
// keeps its first entry's time, number and record.
void Merge(FeedEntry &run, const FeedEntry &entry) {
    // Example: a run Lost #10 with 2 lost takes Lost #15 with 3 lost, giving merged 2,
    // lastSequence 17, lost 5, and text "5 records lost: the host fell behind (#10 to #17, 2
    // runs)". A cut run keeps its first entry's recordBytes.
    run.merged += 1;
    run.lastSequence = LastOf(entry);
    const std::string numbers = "#" + std::to_string(run.sequence) + " to #" + std::to_string(run.lastSequence);
    if (run.kind == FeedEntry::Kind::Lost) {
        run.lost += entry.lost;
        run.text = LostText(run.lost) + " (" + numbers + ", " + std::to_string(run.merged) + " runs)";
    } else {
        run.text = std::to_string(run.merged) + " records cut on the line (" + numbers + "), the first after " +
                   std::to_string(run.recordBytes) + " of " + std::to_string(KEL_RECORD_BYTES) + " bytes";
    }
}

} // namespace

// The held runs are moved out and the list cleared, so the panel holds nothing afterwards.
void FeedCoalescer::Release(Panel &panel, std::vector<FeedEntry> &out) {
    // The runs in the feed's order: the one that started first goes first.
    std::sort(panel.held.begin(), panel.held.end(),
              [](const FeedEntry &a, const FeedEntry &b) { return a.sequence < b.sequence; });
    for (FeedEntry &run : panel.held)
        out.push_back(std::move(run));
    panel.held.clear();
}

void FeedCoalescer::Take(const std::string &name, const std::string &port, const std::vector<FeedEntry> &entries,
                         std::vector<FeedEntry> &shown) {
    // The key joins name and port with a newline, so two ports of nameless panels stay apart.
    Panel &panel = panels_[name + '\n' + port];
    panel.name = name;
    panel.port = port;
    for (const FeedEntry &entry : entries) {
        // The held runs are released before a content entry, so they come out ahead of it and the
        // feed's order holds.
        if (!Merges(entry)) {
            Release(panel, shown);
            shown.push_back(entry);
            continue;
        }
        auto run = std::find_if(panel.held.begin(), panel.held.end(),
                                [&](const FeedEntry &held) { return held.kind == entry.kind; });
        // A run of the same kind in the same second absorbs the entry. A same-kind run from
        // another second first releases all held runs, both kinds, and the entry then starts a new
        // run. With no run of its kind, the entry joins the held list beside the other kind's run.
        if (run != panel.held.end() && SecondOf(run->time) == SecondOf(entry.time)) {
            Merge(*run, entry);
            continue;
        }
        if (run != panel.held.end())
            Release(panel, shown);
        panel.held.push_back(entry);
    }
}

// Seconds compare as "YYYY-MM-DDTHH:MM:SS" text. A panel with any run older than now's second
// releases all its runs, including one from the current second.
void FeedCoalescer::TakeDue(const std::string &now, std::vector<CoalescedEntry> &released) {
    const std::string second = SecondOf(now);
    for (auto &[key, panel] : panels_) {
        const bool due = std::any_of(panel.held.begin(), panel.held.end(),
                                     [&](const FeedEntry &run) { return SecondOf(run.time) < second; });
        if (!due)
            continue;
        std::vector<FeedEntry> out;
        Release(panel, out);
        for (FeedEntry &entry : out)
            released.push_back({panel.name, panel.port, std::move(entry)});
    }
}

// Releases regardless of time; panels stay in the map with nothing held.
void FeedCoalescer::TakeAll(std::vector<CoalescedEntry> &released) {
    for (auto &[key, panel] : panels_) {
        std::vector<FeedEntry> out;
        Release(panel, out);
        for (FeedEntry &entry : out)
            released.push_back({panel.name, panel.port, std::move(entry)});
    }
}

} // namespace kelhost
