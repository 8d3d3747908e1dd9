/*
 * Builds the full-screen view's rows from an image snapshot and works out scrolling without
 * touching ncurses. ImageRows emits points and then trouble entries in index order and sorts them
 * by attention rank. Scrolled and ClampedTop keep the first shown row between 0 and the last full
 * screen. RowsHeading counts the rows and names the range shown.
 */
#include "kelhost/console/screen_rows.h"

#include <algorithm>
#include <cstdio>

namespace kelhost {
namespace {

int Rank(Attention attention) {
    switch (attention) {
    case Attention::Alarm: return 0;
    case Attention::Trouble: return 1;
    case Attention::None: break;
    }
    // Reached for None and for any value outside the named cases, so those rows sort last.
    return 2;
}

std::size_t LastTop(std::size_t rowCount, std::size_t visible) {
    // For 30 rows in 12 lines, the last full screen starts at row 18; if all rows fit, it starts
    // at 0.
    return rowCount > visible ? rowCount - visible : 0;
}

} // namespace

std::vector<ScreenRow> ImageRows(const ImageSnapshot &image) {
    std::vector<ScreenRow> rows;
    char text[200];
    for (std::size_t i = 0; i < image.points.size(); ++i)
        if (image.points[i] != 0) {
            // snprintf cuts a row at 199 characters rather than overrunning text.
            std::snprintf(text, sizeof text, " %s  0x%04x  %s", PointAddress(i).c_str(), image.points[i],
                          PointBitNames(image.points[i]).c_str());
            rows.push_back({text, PointAttention(image.points[i])});
        }
    for (std::size_t i = 0; i < image.troubles.size(); ++i)
        if (image.troubles[i] != 0) {
            std::snprintf(text, sizeof text, " %s  0x%04x  %s", TroubleAddress(i).c_str(), image.troubles[i],
                          TroubleBitNames(image.troubles[i]).c_str());
            rows.push_back({text, TroubleAttention(image.troubles[i])});
        }
    // Stable, so within each rank the rows keep the order they were built in: points by index,
    // then trouble entries by index.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ScreenRow &a, const ScreenRow &b) { return Rank(a.attention) < Rank(b.attention); });
    return rows;
}

std::size_t Scrolled(std::size_t top, ScrollKey key, std::size_t rowCount, std::size_t visible) {
    // For 12 visible lines a page is 11 rows; with 0 or 1 line a page is still one row.
    const std::size_t page = visible > 1 ? visible - 1 : 1; // a page keeps one row in sight
    // A top left past the end by a shrinking list first comes back to the last full screen, so one
    // key press moves from what is actually shown.
    top = ClampedTop(top, rowCount, visible);
    switch (key) {
    case ScrollKey::LineUp: top = top > 0 ? top - 1 : 0; break;
    case ScrollKey::LineDown: top += 1; break;
    case ScrollKey::PageUp: top = top > page ? top - page : 0; break;
    // Down moves may overshoot and are clamped below: 30 rows, 12 lines, top 10 plus 11 gives 21,
    // brought back to 18.
    case ScrollKey::PageDown: top += page; break;
    case ScrollKey::Home: top = 0; break;
    case ScrollKey::End: top = LastTop(rowCount, visible); break;
    }
    return ClampedTop(top, rowCount, visible);
}

std::size_t ClampedTop(std::size_t top, std::size_t rowCount, std::size_t visible) {
    return std::min(top, LastTop(rowCount, visible));
}

std::string RowsHeading(const std::vector<ScreenRow> &rows, std::size_t top, std::size_t visible) {
    if (rows.empty())
        return " Points and trouble entries: none set";
    std::size_t alarms = 0, troubles = 0;
    for (const ScreenRow &row : rows) {
        alarms += row.attention == Attention::Alarm ? 1 : 0;
        troubles += row.attention == Attention::Trouble ? 1 : 0;
    }
    std::string heading = " Points and trouble entries set: " + std::to_string(rows.size()) + " (" +
                          std::to_string(alarms) + (alarms == 1 ? " alarm, " : " alarms, ") +
                          std::to_string(troubles) + (troubles == 1 ? " trouble)" : " troubles)");
    // The range is named only when the rows don't all fit; 31 rows, 12 lines and top 12 give "rows
    // 13-24 of 31".
    if (rows.size() > visible && visible > 0) {
        top = ClampedTop(top, rows.size(), visible);
        heading += ", rows " + std::to_string(top + 1) + "-" + std::to_string(top + visible) + " of " +
                   std::to_string(rows.size()) + ": arrows, PgUp, PgDn, Home, End scroll";
    }
    return heading;
}

} // namespace kelhost
