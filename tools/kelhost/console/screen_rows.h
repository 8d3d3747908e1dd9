// The full-screen view's list of set points and trouble entries, kept apart from ncurses: which
// rows there are, in what order, and which of them fit the screen as the user scrolls.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kelhost/model/image_snapshot.h"
#include "kelhost/model/status_bits.h"

namespace kelhost {

struct ScreenRow {
    std::string text;
    Attention attention;
};

// One row per point or trouble entry not zero: alarms first, then troubles, then the rest
// (acknowledgements of cleared events), each group in address order, points before trouble
// entries. So a trouble is never pushed off the screen by a crowd of acknowledged points.
std::vector<ScreenRow> ImageRows(const ImageSnapshot &image);

enum class ScrollKey { LineUp, LineDown, PageUp, PageDown, Home, End };

// The first row shown after `key`, from `top`, for `rowCount` rows in `visible` lines: never
// past the last full screen, never below 0.
std::size_t Scrolled(std::size_t top, ScrollKey key, std::size_t rowCount, std::size_t visible);

// `top` brought back inside the rows there are now (the list shrinks as events clear).
std::size_t ClampedTop(std::size_t top, std::size_t rowCount, std::size_t visible);

// The list's heading: how many are set, how many of them alarms and troubles, and which rows are
// shown when not all fit ("Points and trouble entries set: 31 (2 alarms, 5 troubles), rows
// 13-24, arrows PgUp PgDn Home End scroll").
std::string RowsHeading(const std::vector<ScreenRow> &rows, std::size_t top, std::size_t visible);

} // namespace kelhost
