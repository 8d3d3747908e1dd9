// A noisy line can cut thousands of records a second, and a host far behind loses runs of them:
// each would be a journal row and a printed line. The coalescer merges them, per panel and per
// kind (cut, lost), into at most one entry per second of the entries' own times, carrying the
// count and the first and last numbers. Entries with content (records, variants) are never
// merged, and a run is let out before the next of them, so the feed's order holds.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kelhost/feed/feed_entry.h"

namespace kelhost {

// An entry let out for a panel, named as its look named it.
struct CoalescedEntry {
    std::string name; // the panel's name in a site; empty for serve --port
    std::string port;
    FeedEntry entry;
};

class FeedCoalescer {
  public:
    // One look's entries for a panel, in order: those to show now go to `shown`; cut and lost
    // entries are held and merged until their second is over or an entry of another second or
    // with content comes.
    void Take(const std::string &name, const std::string &port, const std::vector<FeedEntry> &entries,
              std::vector<FeedEntry> &shown);
    // Held runs of every panel whose second is before `now` ("2026-12-12T16:00:01.000Z", the
    // feed's time form), each panel's in the feed's order.
    void TakeDue(const std::string &now, std::vector<CoalescedEntry> &released);
    // Every held run, at the end.
    void TakeAll(std::vector<CoalescedEntry> &released);

  private:
    struct Panel {
        std::string name, port;
        std::vector<FeedEntry> held; // at most one run per kind
    };
    static void Release(Panel &panel, std::vector<FeedEntry> &out);
    std::map<std::string, Panel> panels_;
};

} // namespace kelhost
