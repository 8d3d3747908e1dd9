/*
 * Turns each round of panel looks into journal rows that all carry one time, and queues them on
 * the writer. For each look it adds the entries runs_ returns, then image-change rows, then link
 * rows, and names them all by the look's name. After the round it adds whatever runs_ releases as
 * due. Flush hands over every entry runs_ still holds but leaves the writer's notices queued.
 */
#include "kelhost/journal/journal_look.h"

#include <chrono>
#include <utility>

namespace kelhost {

void AppendLookRows(const PanelLook &look, const std::vector<FeedEntry> &records, const std::string &time,
                    std::vector<JournalRow> &rows) {
    // `first` marks where this look's rows begin, so only they get its name and rows of earlier
    // looks in the same round keep theirs.
    const std::size_t first = rows.size();
    for (const FeedEntry &entry : records)
        rows.push_back(FeedRow(look.panel, entry, time));
    if (!look.changes.empty())
        AppendChangeRows(time, look.panel, look.before, look.after, rows);
    for (const std::string &text : look.linkNotices)
        rows.push_back(LinkRow(time, look.panel, look.linkOk, text));
    for (std::size_t i = first; i < rows.size(); ++i)
        rows[i].panel = look.name;
}

namespace {

void AppendReleased(const std::vector<CoalescedEntry> &released, const std::string &time,
                    std::vector<JournalRow> &rows) {
    for (const CoalescedEntry &run : released) {
        rows.push_back(FeedRow(run.port, run.entry, time));
        rows.back().panel = run.name;
    }
}

} // namespace

// A single look is a round of one, so it also releases due entries.
void JournalLook::Take(const PanelLook &look) { TakeRound({look}); }

void JournalLook::TakeRound(const std::vector<PanelLook> &looks) {
    // One time is taken for the whole round, so every row from every look carries the same stamp.
    const std::string time = JournalTimeText(std::chrono::system_clock::now());
    std::vector<JournalRow> rows;
    for (const PanelLook &look : looks) {
        std::vector<FeedEntry> records;
        runs_.Take(look.name, look.panel, look.records, records);
        AppendLookRows(look, records, time, rows);
    }
    std::vector<CoalescedEntry> released;
    // Entries released as due at this time go after the rows of all looks.
    runs_.TakeDue(time, released);
    AppendReleased(released, time, rows);
    writer_.AddRows(std::move(rows));
    for (const std::string &text : writer_.TakeNotices())
        notice_(text);
}

void JournalLook::Flush() {
    std::vector<CoalescedEntry> released;
    // TakeAll empties runs_ into `released`, so held entries reach the writer's queue.
    runs_.TakeAll(released);
    std::vector<JournalRow> rows;
    AppendReleased(released, JournalTimeText(std::chrono::system_clock::now()), rows);
    writer_.AddRows(std::move(rows));
}

} // namespace kelhost
