/*
 * Keeps the operators' page picture of each panel and renders it as server-sent events. TakeRound
 * receives one look per panel and creates a Panel the first time a name appears. It runs Take to
 * fold the look into that panel and rebuilds the panel's JSON message only when Take reports a
 * change or the panel is new. Take first replays the look's records in order, then compares the
 * served image with the last image it saw, then reconciles restored marks and drops words that
 * fell to zero. A change in the set or order of panels prunes panels that vanished and puts a
 * fresh site message at the front; Whole replays the cached messages for a page that has just
 * opened.
 */
#include "kelhost/web/alarm_board.h"

#include <boost/json.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

#include "kelnf.h"

namespace kelhost {
namespace {

// A group's bits in a word, and the acknowledgement bit of each (0: the panel keeps none).
struct GroupBit {
    uint16_t bit;
    uint16_t acked;
    const char *name;
};
// A word belongs to a group when any of the group's listed bits is set; the acked bit beside each
// one decides the row's acknowledgement.
constexpr GroupBit kAlarmBits[] = {{KEL_POINT_ALARM, KEL_POINT_ALARM_ACKED, "alarm"},
                                   {KEL_POINT_MONITOR_ALARM, KEL_POINT_MONITOR_ALARM_ACKED, "monitor alarm"}};
// The pre-alarm's acked bit is 0, which PanelMessage turns into a null "acked".
constexpr GroupBit kPreAlarmBits[] = {{KEL_POINT_PRE_ALARM, 0, "pre-alarm"}};
constexpr GroupBit kPointTroubleBits[] = {
    {KEL_POINT_TROUBLE, KEL_POINT_TROUBLE_ACKED, "trouble"},
    {KEL_POINT_MONITOR_TROUBLE, KEL_POINT_MONITOR_TROUBLE_ACKED, "monitor trouble"},
    {KEL_POINT_CONTROL_TROUBLE, KEL_POINT_CONTROL_TROUBLE_ACKED, "control trouble"}};
// Trouble entries are judged by this table alone and never by the point tables above.
constexpr GroupBit kTroubleEntryBits[] = {{KEL_TROUBLE_ACTIVE, KEL_TROUBLE_ACKED, "trouble"}};

// Indexed by group number, so the order must match GroupBits' cases and the counts in
// PanelMessage.
constexpr const char *kGroupNames[] = {"alarm", "prealarm", "trouble"};

struct Bits {
    const GroupBit *begin;
    const GroupBit *end;
};

// Group 0 fire alarms, 1 pre-alarms, 2 troubles.
Bits GroupBits(bool trouble, int group) {
    // A trouble entry belongs only to group 2. For groups 0 and 1 it gets an empty range, so
    // InGroup is false and PanelMessage skips it.
    if (trouble)
        return group == 2 ? Bits{std::begin(kTroubleEntryBits), std::end(kTroubleEntryBits)} : Bits{nullptr, nullptr};
    switch (group) {
    case 0:
        return {std::begin(kAlarmBits), std::end(kAlarmBits)};
    case 1:
        return {std::begin(kPreAlarmBits), std::end(kPreAlarmBits)};
    // Every group other than 0 and 1 lands here, so callers keep the group within kGroups.
    default:
        return {std::begin(kPointTroubleBits), std::end(kPointTroubleBits)};
    }
}

// An empty address counts as a point, not a trouble entry.
bool IsTroubleEntry(const std::string &address) { return !address.empty() && address[0] == 'T'; }

bool InGroup(const std::string &address, uint16_t value, int group) {
    const Bits bits = GroupBits(IsTroubleEntry(address), group);
    for (const GroupBit *bit = bits.begin; bit != bits.end; ++bit)
        if (value & bit->bit)
            return true;
    return false;
}

// The label a restored word's text carries: "alarm 045 Stair 2" is the record of 045 "Stair 2".
std::string LabelOfText(const std::string &text, const std::string &address) {
    // The address is bracketed by spaces, so "045" in "alarm 045 Stair 2" yields "Stair 2" and
    // cannot match inside a longer number. With no match the label is empty, and the caller keeps
    // it empty.
    const std::string mark = " " + address + " ";
    const std::size_t at = text.find(mark);
    return at == std::string::npos ? "" : text.substr(at + mark.size());
}

// Each event is its name line, a data line of compact JSON, and the blank line that ends it.
std::string Event(const char *name, const boost::json::value &data) {
    return std::string("event: ") + name + "\ndata: " + boost::json::serialize(data) + "\n\n";
}

} // namespace

// The site message is built at once so Whole has one to send before the first round. order_ is
// declared before siteMessage_, so it is already constructed and empty, and the panel list comes
// out empty.
AlarmBoard::AlarmBoard(std::string siteName, std::function<std::set<std::string>(const std::string &)> commandsOf)
    : siteName_(std::move(siteName)), commandsOf_(std::move(commandsOf)), siteMessage_(SiteMessage()) {}

bool AlarmBoard::Take(Panel &panel, const PanelLook &look, const std::string &now) {
    bool changed = false;
    // A closed port reads as "unopened" whatever linkOk says; otherwise linkOk chooses between
    // "heard" and "silent".
    const std::string link = !look.portOpen ? "unopened" : look.linkOk ? "heard" : "silent";
    if (link != panel.link) {
        panel.link = link;
        changed = true;
    }
    // Without a commands callback the panel's command set is never touched, so it stays empty for
    // a new panel.
    if (commandsOf_) {
        std::set<std::string> commands = commandsOf_(look.name);
        if (commands != panel.commands) {
            panel.commands = std::move(commands);
            changed = true;
        }
    }
    // A word moves: the groups it enters begin their first occurrence now, the ones it leaves end.
    auto move = [&](const std::string &address, uint16_t value, const std::string &time) {
        // An address not yet tracked is created only for a nonzero value, so clearing an unknown
        // address leaves no entry.
        auto found = panel.words.find(address);
        if (found == panel.words.end()) {
            if (value == 0)
                return;
            found = panel.words.emplace(address, Word{}).first;
        }
        Word &word = found->second;
        const uint16_t was = word.value;
        // An unchanged value keeps its times. When a record has already set the value, the image
        // pass below finds it equal and keeps the record's time instead of now.
        if (value == was)
            return;
        word.value = value;
        word.last = time;
        // A group's first time is stamped only when the word enters that group. A point already in
        // trouble that gains an alarm gets first[0] set to this time, while first[2] keeps its
        // older time.
        for (int group = 0; group < kGroups; ++group)
            if (InGroup(address, value, group) && !InGroup(address, was, group))
                word.first[static_cast<std::size_t>(group)] = time;
        changed = true;
    };
    // Each record in its order, at the time its last byte came: an alarm that came and went
    // between two looks still gives its row the right times.
    std::set<std::string> named;
    for (const FeedEntry &entry : look.records) {
        if (entry.kind != FeedEntry::Kind::Record)
            continue;
        // A cleared record zeroes every tracked word at the record's time and names each one, so
        // the image pass revisits all of them even if the image did not move.
        if (entry.cleared)
            for (auto &[address, word] : panel.words) {
                move(address, 0, entry.time);
                named.insert(address);
            }
        // A record without an address still takes part in clearing above, but names no word.
        if (entry.address.empty())
            continue;
        named.insert(entry.address);
        // A labelled record with a nonzero value creates its entry here so the label can be set
        // before move runs. A record whose value is zero never creates one.
        if (!entry.label.empty() && panel.words.count(entry.address) == 0 && entry.after != 0)
            panel.words[entry.address];
        auto found = panel.words.find(entry.address);
        // A new label for an existing word is a change the page must show, even when the value
        // stays the same.
        if (found != panel.words.end() && !entry.label.empty() && found->second.label != entry.label) {
            found->second.label = entry.label;
            changed = true;
        }
        move(entry.address, entry.after, entry.time);
    }
    // Then the image as served: every change without a record, and restored words.
    if (look.restored != panel.restored) {
        panel.restored = look.restored;
        changed = true;
    }
    // Only the words that moved since the last look, or that a record named, are looked up.
    for (std::size_t i = 0; i < look.after.points.size(); ++i)
        if (look.after.points[i] != panel.seen.points[i] || (!named.empty() && named.count(PointAddress(i))))
            move(PointAddress(i), look.after.points[i], now);
    for (std::size_t i = 0; i < look.after.troubles.size(); ++i)
        if (look.after.troubles[i] != panel.seen.troubles[i] || (!named.empty() && named.count(TroubleAddress(i))))
            move(TroubleAddress(i), look.after.troubles[i], now);
    // Stored after the comparisons, so the next look is compared against this look's image.
    panel.seen = look.after;
    // The words' restored marks and the words that cleared, only when something moved: a look
    // with nothing new costs a comparison of the image and no more.
    if (!changed)
        return false;
    // Each remaining word's restored mark follows whether its address is in the restored set.
    for (auto it = panel.words.begin(); it != panel.words.end();) {
        Word &word = it->second;
        // known is read only when restored is true, which needs both panel.restored and a matching
        // address.
        const auto known = panel.restored ? panel.restored->find(it->first) : KnownWords::const_iterator();
        const bool restored = panel.restored && known != panel.restored->end();
        if (restored != word.restored) {
            word.restored = restored;
            changed = true;
        }
        if (restored) {
            // As it was last confirmed: its time and its record's label.
            if (word.label.empty())
                word.label = LabelOfText(known->second.text, it->first);
            // A group's first time or a last time equal to this round's now came from the image,
            // not from a record. A restored word therefore takes the journal's confirmed time
            // instead, so an alarm first seen on this look shows when the journal last confirmed
            // it, not the start of serve.
            for (int group = 0; group < kGroups; ++group)
                if (InGroup(it->first, word.value, group) && word.first[static_cast<std::size_t>(group)] == now)
                    word.first[static_cast<std::size_t>(group)] = known->second.time;
            if (word.last == now)
                word.last = known->second.time;
        }
        // Words back at zero leave the map, which keeps words holding only nonzero values.
        if (word.value == 0)
            it = panel.words.erase(it);
        else
            ++it;
    }
    return changed;
}

// Gives one row per group a word is in, so a word in both alarm and trouble yields two rows. The
// group counts count these rows.
std::shared_ptr<const std::string> AlarmBoard::PanelMessage(const Panel &panel) const {
    boost::json::object data;
    data["name"] = panel.name;
    data["port"] = panel.port;
    data["link"] = panel.link;
    // The restored count is the size of the set served restored, or 0 when there is none.
    data["restored"] = panel.restored ? panel.restored->size() : 0;
    boost::json::array commands;
    for (const std::string &command : panel.commands)
        commands.emplace_back(command);
    data["commands"] = std::move(commands);
    std::array<std::size_t, kGroups> counts{};
    boost::json::array rows;
    for (const auto &[address, word] : panel.words)
        for (int group = 0; group < kGroups; ++group) {
            const Bits bits = GroupBits(IsTroubleEntry(address), group);
            std::string state;
            // acked starts true and is and-ed over each set bit that has an acked bit, so a row is
            // acknowledged only when all of them are. With alarm and monitor alarm both set and
            // only the alarm acked, the row shows false. ackable stays false when no set bit has
            // an acked bit.
            bool acked = true;
            bool ackable = false;
            for (const GroupBit *bit = bits.begin; bit != bits.end; ++bit) {
                if (!(word.value & bit->bit))
                    continue;
                state += (state.empty() ? "" : ", ") + std::string(bit->name);
                if (bit->acked != 0) {
                    ackable = true;
                    acked = acked && (word.value & bit->acked) != 0;
                }
            }
            if (state.empty())
                continue;
            ++counts[static_cast<std::size_t>(group)];
            boost::json::object row;
            row["address"] = address;
            row["group"] = kGroupNames[group];
            row["label"] = word.label;
            row["state"] = state;
            row["first"] = word.first[static_cast<std::size_t>(group)];
            row["last"] = word.last;
            if (ackable)
                row["acked"] = acked;
            else
                row["acked"] = nullptr; // the panel keeps no acknowledgement of a pre-alarm
            row["restored"] = word.restored;
            rows.emplace_back(std::move(row));
        }
    data["alarms"] = counts[0];
    data["prealarms"] = counts[1];
    data["troubles"] = counts[2];
    data["rows"] = std::move(rows);
    return std::make_shared<const std::string>(Event("panel", data));
}

std::shared_ptr<const std::string> AlarmBoard::SiteMessage() const {
    boost::json::object data;
    data["site"] = siteName_;
    boost::json::array panels;
    for (const std::string &name : order_)
        panels.emplace_back(name);
    data["panels"] = std::move(panels);
    return std::make_shared<const std::string>(Event("site", data));
}

std::vector<BoardMessage> AlarmBoard::TakeRound(const std::vector<PanelLook> &looks, const std::string &now) {
    std::vector<BoardMessage> messages;
    std::vector<std::string> order;
    for (const PanelLook &look : looks) {
        // The page names a panel by its name, or by its port when it has none.
        const std::string name = look.name.empty() ? look.port : look.name;
        order.push_back(name);
        // try_emplace leaves an existing panel untouched, so name and port are fixed when the
        // panel is first made.
        auto [found, added] = panels_.try_emplace(name);
        Panel &panel = found->second;
        if (added) {
            panel.name = name;
            panel.port = look.port;
        }
        // A new panel always gets a message, so Whole has one to send for it.
        if (Take(panel, look, now) || added) {
            panel.message = PanelMessage(panel);
            messages.push_back({"panel " + name, panel.message});
        }
    }
    // order_ starts empty, so the first round with any panel sends a site message. Comparing whole
    // vectors also catches panels that were only reordered.
    if (order != order_) {
        for (auto it = panels_.begin(); it != panels_.end();)
            it = std::find(order.begin(), order.end(), it->first) == order.end() ? panels_.erase(it) : std::next(it);
        order_ = std::move(order);
        siteMessage_ = SiteMessage();
        // Inserted first so a page learns the panel list before the panel messages arrive.
        messages.insert(messages.begin(), {"site", siteMessage_});
    }
    return messages;
}

// Panels that have no message yet are skipped.
std::vector<BoardMessage> AlarmBoard::Whole() const {
    std::vector<BoardMessage> messages{{"site", siteMessage_}};
    for (const std::string &name : order_) {
        auto found = panels_.find(name);
        if (found != panels_.end() && found->second.message)
            messages.push_back({"panel " + name, found->second.message});
    }
    return messages;
}

} // namespace kelhost
