#include "kelhost/journal/journal_look.h"

#include <chrono>
#include <utility>

namespace kelhost {

void AppendLookRows(const PanelLook &look, const std::string &time, std::vector<JournalRow> &rows) {
    const std::size_t first = rows.size();
    for (const FeedEntry &entry : look.records)
        rows.push_back(FeedRow(look.panel, entry, time));
    if (!look.changes.empty())
        AppendChangeRows(time, look.panel, look.before, look.after, rows);
    for (const std::string &text : look.linkNotices)
        rows.push_back(LinkRow(time, look.panel, look.linkOk, text));
    for (std::size_t i = first; i < rows.size(); ++i)
        rows[i].panel = look.name;
}

void JournalLook::Take(const PanelLook &look) { TakeRound({look}); }

void JournalLook::TakeRound(const std::vector<PanelLook> &looks) {
    const std::string time = JournalTimeText(std::chrono::system_clock::now());
    std::vector<JournalRow> rows;
    for (const PanelLook &look : looks)
        AppendLookRows(look, time, rows);
    writer_.AddRows(std::move(rows));
    for (const std::string &text : writer_.TakeNotices())
        notice_(text);
}

} // namespace kelhost
