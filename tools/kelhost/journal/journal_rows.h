// The rows of the event journal as values: made when an event is seen, written later (by the
// journal writer's thread) with the time they were made, so a row written late still says when
// its event happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelhost/feed/feed_entry.h"
#include "kelhost/model/image_snapshot.h"

namespace kelhost {

// The kinds of row. kJournalKind: a row the journal writes about itself (rows it could not
// keep, a file made anew); its text says what happened. The panel's feed gives one row per
// entry: a complete record (kRecordKind), a variant record, a record cut on the line, or
// records lost before the host read them.
constexpr const char *kChangeKind = "change";
constexpr const char *kCommandKind = "command";
constexpr const char *kLinkKind = "link";
constexpr const char *kJournalKind = "journal";
constexpr const char *kRecordKind = "record";
constexpr const char *kVariantKind = "variant";
constexpr const char *kCutKind = "cut";
constexpr const char *kLostKind = "lost";
// Not an event: a word's last value for the words table (WordRow), written with the rows of the
// event that set it.
constexpr const char *kWordKind = "word";

// What a record did beyond its word, in a feed row's `bits` after the word's own bits.
constexpr const char *kImageClearedBits = "image cleared";
constexpr const char *kResetSetBits = "R set";

// One row of the events table; an empty text or an absent number is stored as NULL.
struct JournalRow {
    std::string time; // when the event was seen, in the journal's form (JournalTimeText)
    std::string port;
    std::string kind;
    std::string address;
    std::optional<int64_t> oldValue;
    std::optional<int64_t> newValue;
    std::string bits;
    std::string source;
    std::optional<int64_t> result;
    std::string text;
    std::optional<int64_t> sequence; // a feed row's number in the feed
    std::string record;              // a feed row's record as received
    // The panel's name in a site; empty for a panel served alone, which its port names when the
    // row is written.
    std::string panel;
};

// "2026-12-12T16:00:00.123Z": UTC with milliseconds, so text order is time order.
std::string JournalTimeText(std::chrono::system_clock::time_point when);

// One row per word or register that differs between the two looks, appended to `rows`.
void AppendChangeRows(const std::string &time, const std::string &port, const ImageSnapshot &before,
                      const ImageSnapshot &after, std::vector<JournalRow> &rows);

// One row for one entry of the panel's feed, at the entry's own time (when its last byte came;
// `timeIfNone` for an entry without one). kind: record, variant, cut or lost; sequence: the
// entry's number (for lost, the first number missing); text and record: the entry's. A record
// that changed a word: address, old_value and new_value the word before and after, bits what
// came and went as a change row names them. bits then notes "image cleared" and "R set" for a
// record that cleared the image or set R. lost: new_value is how many records were lost. A run
// of cut or lost entries merged into one (FeedCoalescer): old_value is the last number it
// covers, and for cut, new_value how many records were cut.
JournalRow FeedRow(const std::string &port, const FeedEntry &entry, const std::string &timeIfNone);

// A panel's word as it now stands, for the words table: `value` 0 removes it; an empty address
// removes every word of the panel. `time`: when the panel last confirmed it.
JournalRow WordRow(const std::string &time, const std::string &port, const std::string &address, uint16_t value,
                   const std::string &text);

// A write of `value` to a command or register address and the driver's result.
JournalRow CommandRow(const std::string &time, const std::string &port, const std::string &address, uint16_t value,
                      const std::string &source, int32_t result);

// `count` commands refused over the panel's pace since the last such row, from `sources`; none
// was sent. A command row without an address: new_value is the count, result 1 (refused).
JournalRow CommandsRefusedRow(const std::string &time, const std::string &port, uint64_t count,
                              const std::string &sources, const std::string &text);

// The link became silent (`ok` false) or came back, with the watchdog's words.
JournalRow LinkRow(const std::string &time, const std::string &port, bool ok, const std::string &text);

// A journal row for rows that were not kept: `count` of them, seen from `first` to `last`,
// while `bound` rows (as many as are kept) waited for the database already. Its time is `first`, so it sorts where
// the missing rows would have.
JournalRow RowsNotKeptRow(const std::string &port, uint64_t count, const std::string &first, const std::string &last,
                          std::size_t bound);
// The text of that row, shared with the operator's notice.
std::string RowsNotKeptText(uint64_t count, const std::string &first, const std::string &last, std::size_t bound);

// The first row of a journal made anew at `path` because the file there was deleted or
// replaced while rows were being written to it.
JournalRow NewFileRow(const std::string &time, const std::string &port, const std::string &path);

// What the recorder says when it found the journal at `path` damaged (`finding`, SQLite's words)
// and set it aside as `keptAs`: the row that starts the new journal and the operator's notice.
std::string DamagedFileText(const std::string &path, const std::string &keptAs, const std::string &finding);
JournalRow DamagedFileRow(const std::string &time, const std::string &path, const std::string &keptAs,
                          const std::string &finding);

} // namespace kelhost
