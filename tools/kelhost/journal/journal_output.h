// The event journal as an output of serve: each look's feed entries (or, without the feed, its
// image changes) and link notices become rows in the writer's queue, in that order, and what the
// writer has to say goes to `notice`. A round of looks at every panel of a site is one call into
// the writer, so its rows commit together. Nothing here waits for the database.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kelhost/feed/feed_coalescer.h"
#include "kelhost/gateway/look_output.h"
#include "kelhost/journal/journal_rows.h"
#include "kelhost/journal/journal_writer.h"

namespace kelhost {

// The rows of one look, appended to `rows`, each naming the look's panel; `time` is theirs but
// for feed entries, which carry their own. `records`: the look's feed entries as they are to be
// written (look.records, or those a FeedCoalescer let out).
void AppendLookRows(const PanelLook &look, const std::vector<FeedEntry> &records, const std::string &time,
                    std::vector<JournalRow> &rows);

// The words table's rows for one look (WordRow): each word whose served value changed, and each
// a record confirmed unchanged; with "ALL SYSTEMS NORMAL" among the records, every word of the
// panel first goes. Part of AppendLookRows, so a word is kept with the rows of what changed it.
void AppendWordRows(const PanelLook &look, const std::string &time, std::vector<JournalRow> &rows);

// Cut and lost entries go through a FeedCoalescer: a noisy line makes a row per second, not a
// row per cut record.
class JournalOutput : public LookOutput {
  public:
    JournalOutput(JournalWriter &writer, std::function<void(const std::string &)> notice)
        : writer_(writer), notice_(std::move(notice)) {}
    void Take(const PanelLook &look) override;
    void TakeRound(const std::vector<PanelLook> &looks) override;
    bool Alive(std::chrono::steady_clock::duration limit) override { return writer_.Alive(limit); }
    // The runs still held are written, then the writer stops, within 5 s; its last notices go out.
    void End() override;

  private:
    JournalWriter &writer_;
    std::function<void(const std::string &)> notice_;
    FeedCoalescer runs_;
};

} // namespace kelhost
