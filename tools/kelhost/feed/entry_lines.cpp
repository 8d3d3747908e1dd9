/*
 * Turns a FeedEntry into the operator's line. RecordLine writes the number or number range and the
 * panel's words, then appends EntryEffect in parentheses when there is one. EntryEffect joins with
 * "; " the change to the named word, from WordEffect, together with an image clear and a reset.
 */
#include "kelhost/feed/entry_lines.h"

#include <cstdio>

#include "kelhost/model/status_bits.h"

namespace kelhost {
namespace {

// What a record did to its word: the bits it set and those it cleared, named.
std::string WordEffect(const FeedEntry &entry) {
    // An address starting with T takes trouble bit names; any other address takes point bit names.
    const bool trouble = !entry.address.empty() && entry.address[0] == 'T';
    auto names = [trouble](uint16_t bits) { return trouble ? TroubleBitNames(bits) : PointBitNames(bits); };
    // Example: before 0x0003 and after 0x0006 give set 0x0004 and cleared 0x0001, which yields
    // "045 set: ...; cleared: ...".
    const uint16_t set = static_cast<uint16_t>(entry.after & ~entry.before);
    const uint16_t cleared = static_cast<uint16_t>(entry.before & ~entry.after);
    if (set == 0 && cleared == 0)
        return entry.address + " unchanged: " + names(entry.after);
    std::string text = entry.address;
    if (set != 0)
        text += " set: " + names(set);
    if (cleared != 0)
        text += std::string(set != 0 ? ";" : "") + " cleared: " + names(cleared);
    return text;
}

} // namespace

std::string RecordLine(const FeedEntry &entry) {
    std::string line = "#" + std::to_string(entry.sequence);
    if (entry.lastSequence > entry.sequence) // a run of cut or lost entries merged into one
        return line + "-" + std::to_string(entry.lastSequence) + " " + entry.text;
    // A single Lost covers sequence to sequence + lost - 1, so 4 lost from #17 prints "#17-20". It
    // is given no effect text.
    if (entry.kind == FeedEntry::Kind::Lost) {
        if (entry.lost > 1)
            line += "-" + std::to_string(entry.sequence + entry.lost - 1);
        return line + " " + entry.text;
    }
    line += " " + entry.text;
    const std::string effect = EntryEffect(entry);
    return effect.empty() ? line : line + " (" + effect + ")";
}

std::string EntryEffect(const FeedEntry &entry) {
    std::string effect;
    auto add = [&effect](const std::string &part) { effect += (effect.empty() ? "" : "; ") + part; };
    if (entry.kind == FeedEntry::Kind::Lost)
        return effect;
    if (!entry.address.empty())
        add(WordEffect(entry));
    if (entry.cleared)
        add("image cleared");
    if (entry.reset)
        add("!R set: reset seen");
    return effect;
}

} // namespace kelhost
