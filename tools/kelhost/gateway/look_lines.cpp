/*
 * Turns a look into its change lines: one RecordLine per feed entry, then the look's own change
 * lines.
 */
#include "kelhost/gateway/look_lines.h"

#include "kelhost/feed/entry_lines.h"

namespace kelhost {

std::vector<std::string> ChangeLines(const PanelLook &look) {
    std::vector<std::string> lines;
    for (const FeedEntry &entry : look.records)
        lines.push_back(RecordLine(entry));
    lines.insert(lines.end(), look.changes.begin(), look.changes.end());
    return lines;
}

} // namespace kelhost
