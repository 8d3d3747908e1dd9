/*
 * Builds what each panel starts with when serve starts. StartStates walks the site's panels in
 * config order and keys each result by the panel's configured name, but looks the panel up in the
 * journal memory by that name or, for an unnamed panel, by its port. StartStateOf copies the
 * remembered words into the state and composes the notices: first a gap line when the journal has
 * a last row, then either a line saying nothing was restored, or a word count with the last
 * record's time and up to twenty words named by WordsText. A null memory map stops at the single
 * kNothingRestored notice.
 */
#include "kelhost/site/start_state.h"

#include "kelhost/model/status_bits.h"

namespace kelhost {

const char *const kNothingRestored =
    "nothing restored: the site has no journal, so what stood before this start is not known until "
    "the panel sends it again";

namespace {

// Named in the line, so the journal's row and the print say which words; the rest counted.
constexpr std::size_t kWordsNamed = 20;

std::string WordsText(const KnownWords &words) {
    std::string text;
    std::size_t named = 0;
    for (const auto &[address, word] : words) {
        // The post-increment tests the count before adding to it, so exactly kWordsNamed words are
        // printed before the tail. With 23 words, the 21st pass appends " and 3 more" and stops.
        if (named++ == kWordsNamed) {
            text += " and " + std::to_string(words.size() - kWordsNamed) + " more";
            break;
        }
        // Addresses beginning with 'T' are trouble entries and take the trouble bit names; every
        // other address takes the point bit names.
        const std::string bits = address[0] == 'T' ? TroubleBitNames(word.value) : PointBitNames(word.value);
        text += (text.empty() ? ": " : ", ") + address + " " + bits;
    }
    return text;
}

} // namespace

PanelStartState StartStateOf(const std::string &name, const std::map<std::string, JournalMemory> *memory,
                             const std::string &now) {
    PanelStartState state;
    if (memory == nullptr) {
        state.notices.push_back(kNothingRestored);
        return state;
    }
    const auto found = memory->find(name);
    // A panel the journal never saw reads as a default JournalMemory, so it falls through to the
    // "holds no record of this panel" notice below.
    const JournalMemory none;
    const JournalMemory &remembered = found == memory->end() ? none : found->second;
    if (!remembered.lastRow.empty())
        state.notices.push_back("serve was not running from " + remembered.lastRow + " to " + now +
                                ": records the panel sent meanwhile are not known");
    state.restored = remembered.words;
    if (remembered.lastRecord.empty() && remembered.words.empty()) {
        state.notices.push_back("restored nothing from the journal: it holds no record of this panel");
        return state;
    }
    state.notices.push_back(
        "restored " + std::to_string(remembered.words.size()) +
        (remembered.words.size() == 1 ? " word" : " words") + " from the journal; last record at " +
        (remembered.lastRecord.empty() ? "unknown" : remembered.lastRecord) + WordsText(remembered.words));
    return state;
}

std::map<std::string, PanelStartState> StartStates(const SiteConfig &site,
                                                   const std::map<std::string, JournalMemory> *memory,
                                                   const std::string &now) {
    std::map<std::string, PanelStartState> states;
    for (const PanelConfig &panel : site.panels)
        states[panel.name] = StartStateOf(panel.name.empty() ? panel.port : panel.name, memory, now);
    return states;
}

} // namespace kelhost
