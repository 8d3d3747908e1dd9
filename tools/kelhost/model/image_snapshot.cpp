/*
 * Maps host tag addresses to words of an ImageSnapshot and back, and compares two snapshots into
 * readable change lines. Three digits select a point and "T" plus two digits select a trouble
 * entry. DescribeChanges formats each differing word with PointAddress or TroubleAddress and the
 * bit names from status_bits.
 */
#include "kelhost/model/image_snapshot.h"

#include <cstdio>

#include "kelhost/model/status_bits.h"

namespace kelhost {

namespace {

// True only when every character from `from` onward is a digit and at least one is there; an empty
// tail gives false.
bool AllDigits(const std::string &text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return from < text.size();
}

} // namespace

uint16_t *WordIn(ImageSnapshot &image, const std::string &address) {
    // "045" passes and stoi gives index 45; "45" and "0045" fail on length.
    if (address.size() == 3 && AllDigits(address, 0))
        return &image.points[static_cast<std::size_t>(std::stoi(address))];
    // "T05" gives trouble entry 5; only two digits may follow the T.
    if (address.size() == 3 && address[0] == 'T' && AllDigits(address, 1))
        return &image.troubles[static_cast<std::size_t>(std::stoi(address.substr(1)))];
    return nullptr;
}

std::string PointAddress(std::size_t index) {
    char text[8];
    // %03u pads to three digits, so index 7 becomes "007", a form WordIn accepts back.
    std::snprintf(text, sizeof text, "%03u", static_cast<unsigned>(index));
    return text;
}

std::string TroubleAddress(std::size_t index) {
    char text[8];
    std::snprintf(text, sizeof text, "T%02u", static_cast<unsigned>(index));
    return text;
}

std::vector<std::string> DescribeChanges(const ImageSnapshot &before, const ImageSnapshot &after) {
    std::vector<std::string> lines;
    char text[160];
    // Lines come in a fixed order: points, then troubles, then summary, then reset. Indexing
    // `before` by `after`'s sizes works because both have the same array types.
    for (std::size_t i = 0; i < after.points.size(); ++i)
        if (before.points[i] != after.points[i]) {
            std::snprintf(text, sizeof text, "point %s 0x%04x %s (was 0x%04x)", PointAddress(i).c_str(),
                          after.points[i], PointBitNames(after.points[i]).c_str(), before.points[i]);
            lines.emplace_back(text);
        }
    for (std::size_t i = 0; i < after.troubles.size(); ++i)
        if (before.troubles[i] != after.troubles[i]) {
            std::snprintf(text, sizeof text, "trouble %s 0x%04x %s (was 0x%04x)", TroubleAddress(i).c_str(),
                          after.troubles[i], TroubleBitNames(after.troubles[i]).c_str(), before.troubles[i]);
            lines.emplace_back(text);
        }
    if (before.summary != after.summary) {
        std::snprintf(text, sizeof text, "summary !G 0x%02x %s (was 0x%02x)", after.summary,
                      SummaryNames(after.summary).c_str(), before.summary);
        lines.emplace_back(text);
    }
    if (before.reset != after.reset) {
        std::snprintf(text, sizeof text, "system reset !R %u%s (was %u)", after.reset,
                      after.reset ? " reset seen" : "", before.reset);
        lines.emplace_back(text);
    }
    return lines;
}

} // namespace kelhost
