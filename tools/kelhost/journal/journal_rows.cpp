/*
 * Builds the event journal's rows as JournalRow values: change rows from two image snapshots, feed
 * rows from feed entries, word rows for the words table, command and link rows, and the journal's
 * rows about itself. ChangedBits turns a before/after pair into the text of the bits set and
 * cleared. It names them with a BitNamer chosen per kind of address, so point, trouble, summary
 * and reset words read alike. Most rows are built positionally in JournalRow's field order (time,
 * port, kind, address, old, new, bits, source, result, text, sequence, record, panel), so their
 * braces have to follow that order.
 */
#include "kelhost/journal/journal_rows.h"

#include "kelhost/model/clock_text.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "kelhost/journal/journal_damage.h"
#include "kelhost/model/panel_commands.h"
#include "kelhost/model/status_bits.h"

namespace kelhost {
namespace {

// Names the bits set in a word: PointBitNames, TroubleBitNames and the registers' below.
using BitNamer = std::string (*)(uint16_t);

// "set: monitor alarm; cleared: trouble": the bits that came and went, each piece only when
// there are such bits.
std::string ChangedBits(uint16_t before, uint16_t after, BitNamer names) {
    // Example: before 0b0101, after 0b0011 gives set 0b0010 and cleared 0b0100; a bit held in both
    // words appears in neither.
    const auto set = static_cast<uint16_t>(after & ~before);
    const auto cleared = static_cast<uint16_t>(before & ~after);
    std::string text;
    if (set != 0)
        text = "set: " + names(set);
    if (cleared != 0)
        text += (text.empty() ? "" : "; ") + std::string("cleared: ") + names(cleared);
    return text;
}

// SummaryNames takes a byte, so only the low 8 bits of the word are named.
std::string SummaryBitNames(uint16_t bits) { return SummaryNames(static_cast<uint8_t>(bits)); }
// For !R, a change row's bits always read "system reset", whichever way the word moved, while its
// value text reads "clear" when the new value is 0.
std::string ResetBitNames(uint16_t) { return "system reset"; }
std::string ResetValueNames(uint16_t value) { return value != 0 ? "system reset" : "clear"; }

// A change: the bits that came and went, and every bit now set (`valueNames`).
JournalRow ChangeRow(const std::string &time, const std::string &port, std::string address, uint16_t before,
                     uint16_t after, BitNamer names, BitNamer valueNames) {
    // old and new values are the raw words, bits the change text, and text the names of every bit
    // now set; source, result, sequence, record and panel stay empty.
    return JournalRow{time, port, kChangeKind, std::move(address), before, after, ChangedBits(before, after, names),
                      {},   {},   valueNames(after), {},          {}, {}};
}

// "acknowledge (~L): done", "write 0 to !C: refused".
std::string CommandText(const std::string &address, uint16_t value, int32_t result) {
    std::string what = "write " + std::to_string(value) + " to " + address;
    // Only a value of 1 written to a known command address is named as that command; any other
    // value or address keeps the plain "write V to A" form.
    if (const PanelCommand *command = CommandAt(address); command != nullptr && value == 1)
        what = std::string(command->name) + " (" + command->lineBytes + ")";
    // Results 0, 1 and 2 get words; any other number is written out as it is.
    switch (result) {
    case 0:
        return what + ": done";
    case 1:
        return what + ": refused";
    case 2:
        return what + ": failed";
    default:
        return what + ": result " + std::to_string(result);
    }
}

} // namespace

std::string JournalTimeText(std::chrono::system_clock::time_point when) { return UtcClockText(when); }

void AppendChangeRows(const std::string &time, const std::string &port, const ImageSnapshot &before,
                      const ImageSnapshot &after, std::vector<JournalRow> &rows) {
    // `before` is indexed by `after`'s sizes, so it must hold at least as many points and
    // troubles. Rows come points first, then troubles, then !G and !R.
    for (std::size_t i = 0; i < after.points.size(); ++i)
        if (before.points[i] != after.points[i])
            rows.push_back(ChangeRow(time, port, PointAddress(i), before.points[i], after.points[i], PointBitNames,
                                     PointBitNames));
    for (std::size_t i = 0; i < after.troubles.size(); ++i)
        if (before.troubles[i] != after.troubles[i])
            rows.push_back(ChangeRow(time, port, TroubleAddress(i), before.troubles[i], after.troubles[i],
                                     TroubleBitNames, TroubleBitNames));
    if (before.summary != after.summary)
        rows.push_back(ChangeRow(time, port, "!G", before.summary, after.summary, SummaryBitNames, SummaryBitNames));
    if (before.reset != after.reset)
        rows.push_back(ChangeRow(time, port, "!R", before.reset, after.reset, ResetBitNames, ResetValueNames));
}

JournalRow FeedRow(const std::string &port, const FeedEntry &entry, const std::string &timeIfNone) {
    JournalRow row;
    // An entry without a time of its own takes the look's time.
    row.time = entry.time.empty() ? timeIfNone : entry.time;
    row.port = port;
    switch (entry.kind) {
    case FeedEntry::Kind::Record:
        row.kind = kRecordKind;
        break;
    case FeedEntry::Kind::Variant:
        row.kind = kVariantKind;
        break;
    case FeedEntry::Kind::Cut:
        row.kind = kCutKind;
        break;
    case FeedEntry::Kind::Lost:
        row.kind = kLostKind;
        // For lost, new_value is the count lost; for a cut entry, new_value is set just below, and
        // only when it merges more than one record.
        row.newValue = static_cast<int64_t>(entry.lost);
        break;
    }
    // A run merged into one entry: how many cut records, and the last number it covers.
    if (entry.kind == FeedEntry::Kind::Cut && entry.merged > 1)
        row.newValue = static_cast<int64_t>(entry.merged);
    // lastSequence 0 means the entry covers no run; otherwise old_value holds the last number of
    // the run.
    if (entry.lastSequence != 0)
        row.oldValue = static_cast<int64_t>(entry.lastSequence);
    row.sequence = static_cast<int64_t>(entry.sequence);
    row.text = entry.text;
    row.record = entry.record;
    std::vector<std::string> bits;
    // An entry that changed a word overrides old_value and new_value with the word before and
    // after, replacing any count set above. An address starting with 'T' is named with trouble
    // bits, any other with point bits.
    if (!entry.address.empty()) {
        row.address = entry.address;
        row.oldValue = entry.before;
        row.newValue = entry.after;
        const std::string word =
            ChangedBits(entry.before, entry.after, entry.address[0] == 'T' ? TroubleBitNames : PointBitNames);
        if (!word.empty())
            bits.push_back(word);
    }
    if (entry.cleared)
        bits.emplace_back(kImageClearedBits);
    if (entry.reset)
        bits.emplace_back(kResetSetBits);
    // Pieces are joined with "; ", so the word's change text comes first, then "image cleared",
    // then "R set". With no pieces, bits stays empty.
    for (const std::string &piece : bits)
        row.bits += (row.bits.empty() ? "" : "; ") + piece;
    return row;
}

// Only new_value carries the word; a value of 0 or an empty address is passed through as given.
JournalRow WordRow(const std::string &time, const std::string &port, const std::string &address, uint16_t value,
                   const std::string &text) {
    JournalRow row;
    row.time = time;
    row.port = port;
    row.kind = kWordKind;
    row.address = address;
    row.newValue = value;
    row.text = text;
    return row;
}

JournalRow CommandRow(const std::string &time, const std::string &port, const std::string &address, uint16_t value,
                      const std::string &source, int32_t result) {
    // No old value or bits are set: source says who wrote, result is the driver's number, and text
    // is CommandText's wording of it.
    return JournalRow{time, port, kCommandKind, address, {}, value, {}, source, result,
                      CommandText(address, value, result), {}, {}, {}};
}

JournalRow CommandsRefusedRow(const std::string &time, const std::string &port, uint64_t count,
                              const std::string &sources, const std::string &text) {
    // result is fixed at 1, the number CommandText reads as refused; new_value is the count and
    // the address is empty.
    return JournalRow{time, port, kCommandKind, {}, {}, static_cast<int64_t>(count), {}, sources, 1, text,
                      {}, {}, {}};
}

JournalRow LinkRow(const std::string &time, const std::string &port, bool ok, const std::string &text) {
    // old_value and new_value are 0/1 flags, each the opposite of the other: going silent is 1 to
    // 0, coming back 0 to 1. An empty text falls back to "link ok" or "link silent".
    return JournalRow{time, port, kLinkKind, {}, ok ? 0 : 1, ok ? 1 : 0, {}, {}, {},
                      text.empty() ? (ok ? "link ok" : "link silent") : text, {}, {}, {}};
}

std::string RowsNotKeptText(uint64_t count, const std::string &first, const std::string &last, std::size_t bound) {
    // Example: count 1, bound 1000 gives "1 row not kept, seen from A to B: 1000 rows were waiting
    // for the database already"; any other count takes "rows".
    return std::to_string(count) + (count == 1 ? " row" : " rows") + " not kept, seen from " + first + " to " +
           last + ": " + std::to_string(bound) + " rows were waiting for the database already";
}

JournalRow RowsNotKeptRow(const std::string &port, uint64_t count, const std::string &first, const std::string &last,
                          std::size_t bound) {
    // new_value holds the count, and source "kelhost" marks the row as the journal's own.
    return JournalRow{first, port, kJournalKind, {}, {}, static_cast<int64_t>(count), {}, "kelhost", {},
                      RowsNotKeptText(count, first, last, bound), {}, {}, {}};
}

JournalRow NewFileRow(const std::string &time, const std::string &port, const std::string &path) {
    return JournalRow{time, port, kJournalKind, {}, {}, {}, {}, "kelhost", {},
                      "a new journal: the file at " + path +
                          " was deleted or replaced while kelhost wrote to it; rows before this one are not here",
                      {}, {}, {}};
}

std::string DamagedFileText(const std::string &path, const std::string &keptAs, const std::string &finding) {
    // RecoverCommand(keptAs) supplies the recovery command named for the set-aside file.
    return "the journal " + path + " is damaged (" + finding + "): it is kept as " + keptAs +
           ", as it was, and a new journal starts at " + path + "; kelhost history --journal " + keptAs +
           " lists the rows that can be read, and " + RecoverCommand(keptAs) + " recovers more";
}

JournalRow DamagedFileRow(const std::string &time, const std::string &path, const std::string &keptAs,
                          const std::string &finding) {
    // About the file, not a panel: no port or panel is named.
    return JournalRow{time, "", kJournalKind, {}, {}, {}, {}, "kelhost", {}, DamagedFileText(path, keptAs, finding),
                      {}, {}, {}};
}

} // namespace kelhost
