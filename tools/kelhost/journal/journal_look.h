// The event journal as an output of serve: each look's feed entries (or, without the feed, its
// image changes) and link notices become rows in the writer's queue, in that order, and what the writer has to say goes to `notice`. Nothing here waits for
// the database.
#pragma once

#include <functional>
#include <string>

#include "kelhost/gateway/look_output.h"
#include "kelhost/journal/journal_writer.h"

namespace kelhost {

class JournalLook : public LookOutput {
  public:
    JournalLook(JournalWriter &writer, std::function<void(const std::string &)> notice)
        : writer_(writer), notice_(std::move(notice)) {}
    void Take(const PanelLook &look) override {
        if (!look.records.empty())
            writer_.AddRecords(look.panel, look.records);
        if (!look.changes.empty())
            writer_.AddChanges(look.panel, look.before, look.after);
        for (const std::string &text : look.linkNotices)
            writer_.AddLink(look.panel, look.linkOk, text);
        for (const std::string &text : writer_.TakeNotices())
            notice_(text);
    }

  private:
    JournalWriter &writer_;
    std::function<void(const std::string &)> notice_;
};

} // namespace kelhost
