/*
 * Turns panel looks into journal rows and queues them on the writer. Each look adds the rows of
 * its returned entries, its image changes, its link notices and its words, all named by the look's
 * name and stamped with the round's time. Runs released by runs_ follow each round, and the
 * writer's notices are forwarded after each round and at End. End releases every held entry and
 * then stops the writer.
 */
#include "kelhost/journal/journal_output.h"

#include <chrono>
#include <map>
#include <utility>

namespace kelhost {

void AppendLookRows(const PanelLook &look, const std::vector<FeedEntry> &records, const std::string &time,
                    std::vector<JournalRow> &rows) {
    const std::size_t first = rows.size();
    for (const FeedEntry &entry : records)
        rows.push_back(FeedRow(look.port, entry, time));
    if (!look.changes.empty())
        AppendChangeRows(time, look.port, look.before, look.after, rows);
    for (const std::string &text : look.linkNotices)
        rows.push_back(LinkRow(time, look.port, look.linkOk, text));
    // Word rows come after the feed, change and link rows and, like them, are named below.
    AppendWordRows(look, time, rows);
    for (std::size_t i = first; i < rows.size(); ++i)
        rows[i].panel = look.name;
}

void AppendWordRows(const PanelLook &look, const std::string &time, std::vector<JournalRow> &rows) {
    // The last record naming each word gives its text and time; a change with none, the look's.
    std::map<std::string, const FeedEntry *> named;
    // `cleared` is true once any record of the look is flagged cleared.
    bool cleared = false;
    for (const FeedEntry &entry : look.records) {
        cleared = cleared || entry.cleared;
        if (!entry.address.empty())
            named[entry.address] = &entry;
    }
    // A clear is recorded as one row with no address and value 0, ahead of the word rows that
    // follow it.
    if (cleared)
        rows.push_back(WordRow(time, look.port, "", 0, ""));
    auto word = [&](const std::string &address, uint16_t value) {
        auto record = named.find(address);
        if (record == named.end()) {
            rows.push_back(WordRow(time, look.port, address, value, ""));
            return;
        }
        const FeedEntry &entry = *record->second;
        // A word that a record named takes that record's time, or the look's time when the record
        // has none, plus the record's text. Erasing the record keeps it out of the pass for
        // unchanged words below.
        rows.push_back(WordRow(entry.time.empty() ? time : entry.time, look.port, address, value, entry.text));
        named.erase(record);
    };
    // A point is written when it changed, or after a clear when it is nonzero. For example, 5
    // before and 5 after is skipped without a clear but written with one, while 0 and 0 is always
    // skipped.
    for (std::size_t i = 0; i < look.after.points.size(); ++i)
        if (look.after.points[i] != look.before.points[i] || (cleared && look.after.points[i] != 0))
            word(PointAddress(i), look.after.points[i]);
    // Troubles follow the same rule as points.
    for (std::size_t i = 0; i < look.after.troubles.size(); ++i)
        if (look.after.troubles[i] != look.before.troubles[i] || (cleared && look.after.troubles[i] != 0))
            word(TroubleAddress(i), look.after.troubles[i]);
    // A record that named a word and left its value: the panel confirmed it again.
    if (named.empty())
        return;
    ImageSnapshot after = look.after;
    for (const auto &[address, entry] : named) {
        // An address the image has no word for gives null. Such records, and those whose word
        // reads 0, add no row.
        const uint16_t *value = WordIn(after, address);
        if (value != nullptr && *value != 0)
            rows.push_back(
                WordRow(entry->time.empty() ? time : entry->time, look.port, address, *value, entry->text));
    }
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

void JournalOutput::Take(const PanelLook &look) { TakeRound({look}); }

void JournalOutput::TakeRound(const std::vector<PanelLook> &looks) {
    const std::string time = JournalTimeText(std::chrono::system_clock::now());
    std::vector<JournalRow> rows;
    for (const PanelLook &look : looks) {
        std::vector<FeedEntry> records;
        // runs_ receives the look's name, port and records, and fills `records` with those to
        // write in this round.
        runs_.Take(look.name, look.port, look.records, records);
        AppendLookRows(look, records, time, rows);
    }
    std::vector<CoalescedEntry> released;
    runs_.TakeDue(time, released);
    AppendReleased(released, time, rows);
    writer_.AddRows(std::move(rows));
    for (const std::string &text : writer_.TakeNotices())
        notice_(text);
}

// Held entries are queued before Stop is called with 5 seconds. The notices are taken after it, so
// any that Stop adds are forwarded too.
void JournalOutput::End() {
    std::vector<CoalescedEntry> released;
    runs_.TakeAll(released);
    std::vector<JournalRow> rows;
    AppendReleased(released, JournalTimeText(std::chrono::system_clock::now()), rows);
    writer_.AddRows(std::move(rows));
    writer_.Stop(std::chrono::seconds(5));
    for (const std::string &text : writer_.TakeNotices())
        notice_(text);
}

} // namespace kelhost
