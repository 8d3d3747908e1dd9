/*
 * Turns panel snapshots into the BACnet objects that each panel shows: one device, one life safety
 * zone, one notification class, and a life safety point for each shown point and trouble.
 * SetPanels keeps each panel's state across reconfiguration, matched by name, and bumps a database
 * revision when the object set changes. Apply takes one look at a panel and replays its feed
 * records in order. It then reconciles every word against the look's final image, marks restored
 * words, follows the link and sums the zone last, appending an ObjectChange for each object whose
 * visible state moved. Points keep the highest level reached until a reset unlatches them.
 */
#include "kelhost/bacnet/bacnet_objects.h"

#include <cstdio>
#include <ctime>
#include <map>

#include "kelhost/model/image_snapshot.h"
#include "kelnf.h"

namespace kelhost::bacnet {
namespace {

// A word is at alarm level if any alarm bit is set and faulted if any trouble bit is set; the two
// are independent.
constexpr uint16_t kAlarmBits = KEL_POINT_ALARM | KEL_POINT_MONITOR_ALARM;
constexpr uint16_t kFaultBits = KEL_POINT_TROUBLE | KEL_POINT_MONITOR_TROUBLE | KEL_POINT_CONTROL_TROUBLE;

// Alarm outranks pre-alarm, so a word with both gives 2.
uint8_t LevelOf(uint16_t word) { return (word & kAlarmBits) ? 2 : (word & KEL_POINT_PRE_ALARM) ? 1 : 0; }

// The six states cover each level with and without a fault, e.g. level 1 with a fault gives
// FaultPreAlarm; LevelOf and FaultOf below undo it.
LifeSafetyState Compose(uint8_t level, bool fault) {
    if (level == 2)
        return fault ? LifeSafetyState::FaultAlarm : LifeSafetyState::Alarm;
    if (level == 1)
        return fault ? LifeSafetyState::FaultPreAlarm : LifeSafetyState::PreAlarm;
    return fault ? LifeSafetyState::Fault : LifeSafetyState::Quiet;
}

// Any state Compose never yields reads as level 0.
uint8_t LevelOf(LifeSafetyState state) {
    switch (state) {
    case LifeSafetyState::Alarm:
    case LifeSafetyState::FaultAlarm:
        return 2;
    case LifeSafetyState::PreAlarm:
    case LifeSafetyState::FaultPreAlarm:
        return 1;
    default:
        return 0;
    }
}

bool FaultOf(LifeSafetyState state) {
    return state == LifeSafetyState::Fault || state == LifeSafetyState::FaultAlarm ||
           state == LifeSafetyState::FaultPreAlarm;
}

// tm counts years from 1900, months from 0 and weekdays from Sunday as 0. DateTime wants Monday 1
// through Sunday 7, so Sunday becomes 7.
DateTime FromTm(const std::tm &tm, int hundredths) {
    DateTime time;
    time.known = true;
    time.year = tm.tm_year + 1900;
    time.month = tm.tm_mon + 1;
    time.day = tm.tm_mday;
    time.weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
    time.hour = tm.tm_hour;
    time.minute = tm.tm_min;
    time.second = tm.tm_sec;
    time.hundredths = hundredths;
    return time;
}

// An event state entered marks its transition unacknowledged (when the class asks for it) and
// stamps it.
void Enter(SafetyPoint &point, EventState state, uint8_t ackRequired, const DateTime &time) {
    // acked is true unless the notification class's ackRequired has this transition's bit set. For
    // example, with the kToFault bit set, entering Fault stays unacknowledged until the panel
    // reports an acknowledgement.
    const Transition transition = TransitionTo(state);
    point.eventState = state;
    point.stamps[transition] = time;
    point.acked[transition] = (ackRequired & (1u << transition)) == 0;
}

} // namespace

DateTime DateTimeOfUtc(const std::string &utc) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    // All seven fields must parse, as in YYYY-MM-DDTHH:MM:SS.mmmZ. Anything short of that gives a
    // default DateTime.
    if (std::sscanf(utc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &year, &month, &day, &hour, &minute, &second,
                    &millis) != 7)
        return {};
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC; localtime_r then gives the local wall time that the objects
    // report.
    const std::time_t when = timegm(&tm);
    std::tm local{};
    if (when == static_cast<std::time_t>(-1) || localtime_r(&when, &local) == nullptr)
        return {};
    // Milliseconds become hundredths by dropping the last digit, e.g. 987 gives 98.
    return FromTm(local, millis / 10);
}

DateTime DateTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    // There are 10,000,000 ns in each hundredth, e.g. 456,789,123 ns gives 45.
    return FromTm(local, static_cast<int>(now.tv_nsec / 10000000));
}

LifeSafetyState PointState(uint16_t word) { return Compose(LevelOf(word), (word & kFaultBits) != 0); }

// A trouble word has only the active bit, so it is faulted or quiet, never in alarm.
LifeSafetyState TroubleState(uint16_t word) {
    return (word & KEL_TROUBLE_ACTIVE) ? LifeSafetyState::Fault : LifeSafetyState::Quiet;
}

// An alarm level outranks a fault: FaultAlarm gives LifeSafetyAlarm, and only a fault with no
// level gives Fault.
EventState EventStateOf(LifeSafetyState state) {
    switch (LevelOf(state)) {
    case 2:
        return EventState::LifeSafetyAlarm;
    case 1:
        return EventState::Offnormal;
    default:
        return FaultOf(state) ? EventState::Fault : EventState::Normal;
    }
}

// LifeSafetyAlarm and Offnormal both count as the to-offnormal transition.
Transition TransitionTo(EventState state) {
    switch (state) {
    case EventState::Normal:
        return kToNormal;
    case EventState::Fault:
        return kToFault;
    default:
        return kToOffnormal;
    }
}

std::vector<bool> StatusFlags(const SafetyPoint &point, bool linkOk) {
    // The flags run in the order in-alarm, fault, overridden, out-of-service. A down link faults
    // every point, even one whose word is quiet.
    return {point.eventState != EventState::Normal, FaultOf(point.present) || !linkOk, false, false};
}

uint32_t InstanceOfAddress(const std::string &address) {
    // A trouble address is T plus two digits and a point address is three digits, e.g. T07 gives
    // kTroubleInstanceBase + 7 and 042 gives 42. Any other form gives kMostInstance. A well-formed
    // number past the counts is still returned, and PointOf then rejects it.
    const bool trouble = !address.empty() && address[0] == 'T';
    const std::string digits = trouble ? address.substr(1) : address;
    if (digits.size() != (trouble ? 2u : 3u) ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return kMostInstance;
    const auto at = static_cast<uint32_t>(std::stoul(digits));
    return trouble ? kTroubleInstanceBase + at : at;
}

std::string AddressOfInstance(uint32_t instance) {
    // This inverts InstanceOfAddress for instances that name a point or trouble; any other
    // instance gives an empty string.
    if (instance < KEL_POINT_COUNT)
        return PointAddress(instance);
    if (instance >= kTroubleInstanceBase && instance < kTroubleInstanceBase + KEL_TROUBLE_COUNT)
        return TroubleAddress(instance - kTroubleInstanceBase);
    return "";
}

BacnetObjects::BacnetObjects(const BacnetSettings &settings, std::string siteName)
    : settings_(settings), siteName_(std::move(siteName)) {}

void BacnetObjects::SetPanels(const std::vector<std::pair<std::string, BacnetPanel>> &panels) {
    // Panels are matched by name, so a panel renamed in the settings starts with fresh state.
    std::map<std::string, PanelDevice> kept;
    for (PanelDevice &panel : panels_)
        kept.emplace(panel.name, std::move(panel));
    std::vector<PanelDevice> next;
    // same stays true only if the count and every name, instance and shown set are unchanged. Any
    // difference bumps databaseRevision_ once.
    bool same = panels.size() == panels_.size();
    for (const auto &[name, config] : panels) {
        PanelDevice panel;
        if (auto found = kept.find(name); found != kept.end())
            panel = std::move(found->second);
        else
            same = false;
        same = same && panel.instance == static_cast<uint32_t>(config.instance) &&
               panel.pointsShown == config.points && panel.troublesShown == config.troubles;
        panel.name = name;
        panel.instance = static_cast<uint32_t>(config.instance);
        // The MAC is the low 24 bits of the instance, high byte first, e.g. instance 0x012345
        // gives 01 23 45; PanelOfMac matches on it.
        panel.mac.length = 3;
        panel.mac.octets = {static_cast<uint8_t>(panel.instance >> 16), static_cast<uint8_t>(panel.instance >> 8),
                            static_cast<uint8_t>(panel.instance), 0, 0, 0};
        panel.pointsShown = config.points;
        panel.troublesShown = config.troubles;
        next.push_back(std::move(panel));
    }
    panels_ = std::move(next);
    if (!same)
        ++databaseRevision_;
}

// A linear search that gives -1 when no panel matches.
int BacnetObjects::PanelOfInstance(uint32_t instance) const {
    for (std::size_t index = 0; index < panels_.size(); ++index)
        if (panels_[index].instance == instance)
            return static_cast<int>(index);
    return -1;
}

int BacnetObjects::PanelOfMac(const MacAddress &mac) const {
    for (std::size_t index = 0; index < panels_.size(); ++index)
        if (panels_[index].mac == mac)
            return static_cast<int>(index);
    return -1;
}

SafetyPoint *BacnetObjects::PointOf(PanelDevice &panel, uint32_t instance) const {
    // This forwards to the const lookup. The panel is non-const here, so the cast removes only a
    // const the caller's panel never had.
    return const_cast<SafetyPoint *>(PointOf(static_cast<const PanelDevice &>(panel), instance));
}

const SafetyPoint *BacnetObjects::PointOf(const PanelDevice &panel, uint32_t instance) const {
    if (instance < KEL_POINT_COUNT)
        return panel.pointsShown.test(instance) ? &panel.points[instance] : nullptr;
    // For an instance below kTroubleInstanceBase the subtraction wraps, but the first check
    // refuses such an instance anyway.
    const uint32_t trouble = instance - kTroubleInstanceBase;
    if (instance >= kTroubleInstanceBase && trouble < KEL_TROUBLE_COUNT)
        return panel.troublesShown.test(trouble) ? &panel.troubles[trouble] : nullptr;
    return nullptr;
}

// Only points and the zone carry event state; every other object gives null.
SafetyPoint *BacnetObjects::Reporter(PanelDevice &panel, ObjectId object) const {
    if (object.type == object_type::kLifeSafetyPoint)
        return PointOf(panel, object.instance);
    if (object.type == object_type::kLifeSafetyZone && object.instance == kZoneInstance)
        return &panel.zone;
    return nullptr;
}

bool BacnetObjects::Has(const PanelDevice &panel, ObjectId object) const {
    switch (object.type) {
    case object_type::kDevice:
        return object.instance == panel.instance;
    case object_type::kLifeSafetyPoint:
        return PointOf(panel, object.instance) != nullptr;
    case object_type::kLifeSafetyZone:
        return object.instance == kZoneInstance;
    case object_type::kNotificationClass:
        return object.instance == kNotificationClassInstance;
    default:
        return false;
    }
}

std::vector<ObjectId> BacnetObjects::ObjectList(const PanelDevice &panel) const {
    // The fixed objects come first, then the shown points in instance order, then the shown
    // troubles.
    std::vector<ObjectId> list{{object_type::kDevice, panel.instance},
                               {object_type::kLifeSafetyZone, kZoneInstance},
                               {object_type::kNotificationClass, kNotificationClassInstance}};
    for (uint32_t index = 0; index < KEL_POINT_COUNT; ++index)
        if (panel.pointsShown.test(index))
            list.push_back({object_type::kLifeSafetyPoint, index});
    for (uint32_t index = 0; index < KEL_TROUBLE_COUNT; ++index)
        if (panel.troublesShown.test(index))
            list.push_back({object_type::kLifeSafetyPoint, kTroubleInstanceBase + index});
    return list;
}

// The gateway device lists only its own device object.
std::vector<ObjectId> BacnetObjects::GatewayObjectList() const {
    return {{object_type::kDevice, static_cast<uint32_t>(settings_.deviceInstance)}};
}

void BacnetObjects::ApplyWord(PanelDevice &panel, std::size_t index, SafetyPoint &point, uint16_t word,
                              const std::string &label, ObjectId id, const DateTime &time,
                              std::vector<ObjectChange> &changes) {
    // Troubles never have an alarm level, so they never latch.
    const bool trouble = id.instance >= kTroubleInstanceBase;
    const uint8_t level = trouble ? 0 : LevelOf(word);
    const bool fault = trouble ? (word & KEL_TROUBLE_ACTIVE) != 0 : (word & kFaultBits) != 0;
    // present keeps the highest level reached since the last unlatch, while tracking follows the
    // word alone. For example, a point in alarm whose word clears stays Alarm in present while
    // tracking goes Quiet.
    const LifeSafetyState present = Compose(std::max(point.latched, level), fault);
    const LifeSafetyState tracking = Compose(level, fault);
    const bool moved = present != point.present;
    // A label counts as new only when it is non-empty, so an empty label never erases the one
    // held.
    const bool changed = moved || tracking != point.tracking || word != point.word ||
                         (!label.empty() && label != point.label);
    if (!changed)
        return;
    // The change carries the event state from before this word.
    ObjectChange change{index, id, false, point.eventState, time};
    point.word = word;
    point.latched = std::max(point.latched, level);
    point.present = present;
    point.tracking = tracking;
    if (!label.empty())
        point.label = label;
    if (moved) {
        change.event = true;
        const EventState state = EventStateOf(present);
        // A move into a different state always enters it. Staying in a non-normal state re-enters
        // it, restamping it and re-arming the acknowledgement, while a move that stays Normal
        // enters nothing.
        if (state != point.eventState || state != EventState::Normal)
            Enter(point, state, panel.ackRequired, time);
    }
    // An acknowledgement the panel reports, from its own keys or any source, acknowledges the
    // event here too.
    const uint16_t alarmAcked = trouble ? 0 : KEL_POINT_ALARM_ACKED | KEL_POINT_MONITOR_ALARM_ACKED;
    const uint16_t faultAcked = trouble ? KEL_TROUBLE_ACKED
                                        : KEL_POINT_TROUBLE_ACKED | KEL_POINT_MONITOR_TROUBLE_ACKED |
                                              KEL_POINT_CONTROL_TROUBLE_ACKED;
    // An alarm acknowledgement counts only while the point is offnormal or in alarm, and a fault
    // acknowledgement only while it is faulted.
    if ((word & alarmAcked) && point.eventState != EventState::Normal && point.eventState != EventState::Fault)
        point.acked[kToOffnormal] = true;
    if ((word & faultAcked) && FaultOf(point.present))
        point.acked[kToFault] = true;
    changes.push_back(change);
}

void BacnetObjects::Unlatch(PanelDevice &panel, std::size_t index, const DateTime &time,
                            std::vector<ObjectChange> &changes) {
    auto unlatch = [&](SafetyPoint &point, ObjectId id) {
        // Storing the word's complement guarantees that ApplyWord sees a changed word, so present
        // is recomputed from the current level alone.
        point.latched = 0;
        const uint16_t word = point.word;
        point.word = static_cast<uint16_t>(~word); // forces the word to be looked at again
        ApplyWord(panel, index, point, word, "", id, time, changes);
    };
    // Only points are walked, because troubles never latch.
    for (uint32_t at = 0; at < KEL_POINT_COUNT; ++at)
        if (panel.pointsShown.test(at) && panel.points[at].latched != 0)
            unlatch(panel.points[at], {object_type::kLifeSafetyPoint, at});
}

void BacnetObjects::SumZone(PanelDevice &panel, std::size_t index, const DateTime &time,
                            std::vector<ObjectChange> &changes) {
    // latched takes the highest present level, level takes the highest tracking level, and fault
    // is set by any tracking fault, across every shown point and trouble.
    uint8_t latched = 0, level = 0;
    bool fault = false;
    auto add = [&](const SafetyPoint &point) {
        latched = std::max(latched, LevelOf(point.present));
        level = std::max(level, LevelOf(point.tracking));
        fault = fault || FaultOf(point.tracking);
    };
    for (uint32_t at = 0; at < KEL_POINT_COUNT; ++at)
        if (panel.pointsShown.test(at))
            add(panel.points[at]);
    for (uint32_t at = 0; at < KEL_TROUBLE_COUNT; ++at)
        if (panel.troublesShown.test(at))
            add(panel.troubles[at]);
    SafetyPoint &zone = panel.zone;
    const LifeSafetyState present = Compose(latched, fault);
    const LifeSafetyState tracking = Compose(level, fault);
    // The zone also carries the link: a silent panel is a fault of the whole zone.
    const EventState state = panel.linkOk ? EventStateOf(present) : EventState::Fault;
    // Nothing is recorded when present, tracking and event state all stay the same.
    if (present == zone.present && tracking == zone.tracking && state == zone.eventState)
        return;
    ObjectChange change{index, {object_type::kLifeSafetyZone, kZoneInstance}, false, zone.eventState, time};
    // A change in tracking alone is reported but is not an event.
    change.event = present != zone.present || state != zone.eventState;
    zone.present = present;
    zone.tracking = tracking;
    zone.latched = latched;
    // The same entry rule as in ApplyWord.
    if (change.event && (state != zone.eventState || state != EventState::Normal))
        Enter(zone, state, panel.ackRequired, time);
    changes.push_back(change);
}

void BacnetObjects::Apply(const PanelLook &look, const std::string &lookTime, std::vector<ObjectChange> &changes) {
    // A look names its panel, or failing that its port. A look for a panel that is not configured
    // is ignored.
    const std::string &name = look.name.empty() ? look.port : look.name;
    std::size_t index = 0;
    while (index < panels_.size() && panels_[index].name != name)
        ++index;
    if (index == panels_.size())
        return;
    PanelDevice &panel = panels_[index];
    // now stamps the changes that come from the look itself rather than from a record.
    const DateTime now = DateTimeOfUtc(lookTime);

    auto apply = [&](const std::string &address, uint16_t word, const std::string &label, const DateTime &time) {
        const uint32_t instance = InstanceOfAddress(address);
        if (SafetyPoint *point = PointOf(panel, instance))
            ApplyWord(panel, index, *point, word, label, {object_type::kLifeSafetyPoint, instance}, time, changes);
    };
    for (const FeedEntry &entry : look.records) {
        if (entry.kind != FeedEntry::Kind::Record)
            continue;
        const DateTime time = DateTimeOfUtc(entry.time);
        // A cleared record first zeroes every word, then applies its own address, then unlatches.
        // Points end at the record's state with nothing held over.
        if (entry.cleared) {
            for (uint32_t at = 0; at < KEL_POINT_COUNT; ++at)
                apply(PointAddress(at), 0, "", time);
            for (uint32_t at = 0; at < KEL_TROUBLE_COUNT; ++at)
                apply(TroubleAddress(at), 0, "", time);
        }
        if (!entry.address.empty())
            apply(entry.address, entry.after, entry.label, time);
        if (entry.reset || entry.cleared)
            Unlatch(panel, index, time, changes);
    }
    // When the look is not fed, a reset shows only as the reset word rising from zero between the
    // before and after images.
    if (!look.fed && look.after.reset != 0 && look.before.reset == 0)
        Unlatch(panel, index, now, changes);
    // What the look serves is the truth: words restored, or changed without a record.
    for (uint32_t at = 0; at < KEL_POINT_COUNT; ++at)
        if (panel.pointsShown.test(at) && panel.points[at].word != look.after.points[at])
            apply(PointAddress(at), look.after.points[at], "", now);
    // Troubles are reconciled the same way as points.
    for (uint32_t at = 0; at < KEL_TROUBLE_COUNT; ++at)
        if (panel.troublesShown.test(at) && panel.troubles[at].word != look.after.troubles[at])
            apply(TroubleAddress(at), look.after.troubles[at], "", now);

    // The restored words, marked; those confirmed since the last look, unmarked.
    if (look.restored || panel.restoredAny) {
        // Bits 0 to KEL_POINT_COUNT - 1 are points and troubles follow, e.g. trouble 3 is bit
        // KEL_POINT_COUNT + 3.
        std::bitset<KEL_POINT_COUNT + KEL_TROUBLE_COUNT> restoredNow;
        if (look.restored)
            for (const auto &[address, known] : *look.restored) {
                const uint32_t instance = InstanceOfAddress(address);
                if (SafetyPoint *point = PointOf(panel, instance)) {
                    restoredNow.set(instance < KEL_POINT_COUNT ? instance : instance - kTroubleInstanceBase + KEL_POINT_COUNT);
                    // A restored entry fills in a label only where none is held.
                    if (point->label.empty())
                        point->label = known.text;
                }
            }
        auto mark = [&](SafetyPoint &point, uint32_t instance, bool restored) {
            if (restored == point.restored)
                return;
            point.restored = restored;
            // A restored-mark change has no event and an empty time.
            changes.push_back({index, {object_type::kLifeSafetyPoint, instance}, false, point.eventState, DateTime{}});
        };
        for (uint32_t at = 0; at < KEL_POINT_COUNT; ++at)
            if (panel.pointsShown.test(at))
                mark(panel.points[at], at, restoredNow.test(at));
        for (uint32_t at = 0; at < KEL_TROUBLE_COUNT; ++at)
            if (panel.troublesShown.test(at))
                mark(panel.troubles[at], kTroubleInstanceBase + at, restoredNow.test(KEL_POINT_COUNT + at));
        // Remembering whether this look had restored words lets a later look without any clear
        // every mark.
        panel.restoredAny = look.restored != nullptr;
    }

    // The link counts as up only while the port is also open.
    const bool linkOk = look.linkOk && look.portOpen;
    if (linkOk != panel.linkOk) {
        panel.linkOk = linkOk;
        // A link change alters every point's fault flag, so every shown object and the device get
        // a non-event change.
        for (uint32_t at = 0; at < KEL_POINT_COUNT; ++at)
            if (panel.pointsShown.test(at))
                changes.push_back({index, {object_type::kLifeSafetyPoint, at}, false, panel.points[at].eventState, now});
        for (uint32_t at = 0; at < KEL_TROUBLE_COUNT; ++at)
            if (panel.troublesShown.test(at))
                changes.push_back({index,
                                   {object_type::kLifeSafetyPoint, kTroubleInstanceBase + at},
                                   false,
                                   panel.troubles[at].eventState,
                                   now});
        changes.push_back({index, {object_type::kDevice, panel.instance}, false, EventState::Normal, now});
    }
    // The zone is summed last so it sees every point updated above, and it runs on every look so
    // that it follows the link.
    SumZone(panel, index, now, changes);
}

} // namespace kelhost::bacnet
