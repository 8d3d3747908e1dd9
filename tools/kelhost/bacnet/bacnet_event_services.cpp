// Events: CHANGE_OF_LIFE_SAFETY notifications to each panel's recipients, AcknowledgeAlarm,
// GetEventInformation and GetAlarmSummary; and LifeSafetyOperation, the panel's commands.
#include <algorithm>
#include <cctype>

#include "kelhost/bacnet/bacnet_application.h"

namespace kelhost::bacnet {
namespace {

// The most entries one GetEventInformation answer lists. Finding a 17th qualifying object sets
// more-events instead of listing it.
constexpr std::size_t kSummariesPerAnswer = 16;

// Checks whether an event time falls in a recipient's days and hours; an unknown time passes every
// recipient. Weekday 1 to 7 selects bit 0 to 6 of validDays, and times compare inclusively in
// hundredths: 08:30:00.00 is ((8*60+30)*60+0)*100 = 3,060,000.
bool InWindow(const Recipient &recipient, const DateTime &time) {
    if (!time.known)
        return true;
    if ((recipient.validDays & (1u << (time.weekday - 1))) == 0)
        return false;
    const auto at = [](const DateTime &t) { return ((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hundredths; };
    return at(time) >= at(recipient.from) && at(time) <= at(recipient.to);
}

// The first fields of an event notification, as far as the notify type.
void EventHead(Writer &data, uint32_t process, uint32_t device, ObjectId object, const DateTime &time,
               uint8_t priority, const std::string &text, NotifyType type) {
    // Fields in context order 0 to 8. The Notification Class instance is always
    // kNotificationClassInstance, so every event names the same class number.
    data.ContextUnsigned(0, process);
    data.ContextObjectId(1, {object_type::kDevice, device});
    data.ContextObjectId(2, object);
    data.Opening(3);
    WriteTimeStamp(data, time);
    data.Closing(3);
    data.ContextUnsigned(4, kNotificationClassInstance);
    data.ContextUnsigned(5, priority);
    data.ContextEnumerated(6, kEventTypeChangeOfLifeSafety);
    // The message text is optional. NotifyAck passes "", so acknowledgement notifications carry
    // none.
    if (!text.empty())
        data.ContextCharacterString(7, text);
    data.ContextEnumerated(8, static_cast<uint32_t>(type));
}

// A BACnetTimeStamp in context `number`: its date-time as four octets each, or unknown.
bool ReadTimeStamp(Reader &reader, uint8_t number, std::array<uint8_t, 8> &stamp, bool &dated) {
    dated = false;
    if (!reader.Opening(number))
        return false;
    // Only the date-time choice (context 2) is kept; a time or sequence-number stamp is skipped
    // and leaves `dated` false. The caller then makes no time-stamp comparison.
    if (reader.NextIsContext(2)) {
        std::array<uint8_t, 4> date{}, time{};
        if (!reader.Opening(2) || !reader.AppFourOctets(AppTag::Date, date) ||
            !reader.AppFourOctets(AppTag::Time, time) || !reader.Closing(2))
            return false;
        // Date octets first, then time octets, the same layout StampOctets builds, so the two
        // arrays compare octet by octet.
        std::copy(date.begin(), date.end(), stamp.begin());
        std::copy(time.begin(), time.end(), stamp.begin() + 4);
        dated = true;
    } else if (!reader.SkipValue()) {
        return false;
    }
    return reader.Closing(number);
}

// Lays a stored time out in the eight octets ReadTimeStamp yields, with the year as its offset
// from 1900. An unknown time becomes all 255, the encoding for unspecified fields.
std::array<uint8_t, 8> StampOctets(const DateTime &time) {
    if (!time.known)
        return {255, 255, 255, 255, 255, 255, 255, 255};
    return {static_cast<uint8_t>(time.year - 1900), static_cast<uint8_t>(time.month), static_cast<uint8_t>(time.day),
            static_cast<uint8_t>(time.weekday),     static_cast<uint8_t>(time.hour),  static_cast<uint8_t>(time.minute),
            static_cast<uint8_t>(time.second),      static_cast<uint8_t>(time.hundredths)};
}

// What a BMS gives as its acknowledgement's source, made safe for a journal line.
std::string Printable(const std::string &text) {
    // Keeps at most 32 characters and turns each unprintable one into '?', so what a BMS sends
    // cannot break a journal line.
    std::string safe;
    for (char c : text) {
        if (safe.size() == 32)
            break;
        safe += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    return safe;
}

} // namespace

void BacnetApplication::SendEvent(int panel, const Recipient &recipient, const std::vector<uint8_t> &data,
                                  Clock::time_point now, std::vector<Outgoing> &out) {
    // A recipient named by device is reached at the address its I-Am gave (bindings_); one named
    // by address is sent to directly.
    Peer to;
    if (recipient.byDevice) {
        auto bound = bindings_.find(recipient.device);
        if (bound == bindings_.end())
            return; // not heard from yet: its I-Am is asked for every minute
        to = bound->second;
    } else {
        to.bip = recipient.address;
    }
    // A confirmed notification becomes a transaction, with its retries kept in transactions_.
    if (recipient.confirmed)
        transactions_.Request(to, panel, confirmed::kConfirmedEventNotification, data, now, out);
    else
        Unconfirmed(to, panel, unconfirmed::kEventNotification, data, false, out);
}

void BacnetApplication::NotifyEvent(int panelIndex, const ObjectChange &change, Clock::time_point now,
                                    std::vector<Outgoing> &out) {
    // Reporter yields the point whose event state the object reports; an object without one raises
    // no event.
    PanelDevice &panel = objects_.panels()[static_cast<std::size_t>(panelIndex)];
    const SafetyPoint *point = objects_.Reporter(panel, change.object);
    if (point == nullptr)
        return;
    // The transition is chosen from the point's new event state, and picks the priority, the
    // ack-required bit and each recipient's filter bit.
    const Transition transition = TransitionTo(point->eventState);
    const bool zone = change.object.type == object_type::kLifeSafetyZone;
    // A zone's text names its panel and adds ": link lost" while the link is down; a point's text
    // is its own label.
    const std::string text = zone ? (panel.linkOk ? "panel " + panel.name : "panel " + panel.name + ": link lost")
                                  : point->label;
    for (const Recipient &recipient : panel.recipients) {
        // A recipient hears only the transitions whose bit it set, and only within its days and
        // hours.
        if ((recipient.transitions & (1u << transition)) == 0 || !InWindow(recipient, change.time))
            continue;
        Writer data;
        EventHead(data, recipient.process, panel.instance, change.object, change.time, panel.priority[transition],
                  text, NotifyType::Alarm);
        data.ContextBoolean(9, (panel.ackRequired & (1u << transition)) != 0);
        data.ContextEnumerated(10, static_cast<uint32_t>(change.fromState));
        data.ContextEnumerated(11, static_cast<uint32_t>(point->eventState));
        data.Opening(12);
        // The CHANGE_OF_LIFE_SAFETY values: new state, mode, status flags, and the operation
        // expected. The expected operation is reset while the present value differs from the
        // tracking value, otherwise none.
        data.Opening(8);
        data.ContextEnumerated(0, static_cast<uint32_t>(point->present));
        data.ContextEnumerated(1, life_safety_mode::kOn);
        data.ContextBitString(2, StatusFlags(*point, panel.linkOk));
        data.ContextEnumerated(3, point->present != point->tracking ? life_safety_operation::kReset
                                                                   : life_safety_operation::kNone);
        data.Closing(8);
        data.Closing(12);
        SendEvent(panelIndex, recipient, data.bytes(), now, out);
    }
}

// Sends an AckNotification to the recipients of the acknowledged transition. Unlike NotifyEvent it
// applies no time window, and after the head it carries only the event state in context 11.
void BacnetApplication::NotifyAck(int panelIndex, ObjectId object, Transition transition, EventState state,
                                  const DateTime &time, Clock::time_point now, std::vector<Outgoing> &out) {
    PanelDevice &panel = objects_.panels()[static_cast<std::size_t>(panelIndex)];
    for (const Recipient &recipient : panel.recipients) {
        if ((recipient.transitions & (1u << transition)) == 0)
            continue;
        Writer data;
        EventHead(data, recipient.process, panel.instance, object, time, panel.priority[transition], "",
                  NotifyType::AckNotification);
        data.ContextEnumerated(11, static_cast<uint32_t>(state));
        SendEvent(panelIndex, recipient, data.bytes(), now, out);
    }
}

BacnetApplication::Answer BacnetApplication::PanelCommand(int panel, const std::string &command, const Peer &peer,
                                                          const std::string &who) {
    const std::string source = "bacnet " + PeerText(peer) + (who.empty() ? "" : " (" + who + ")");
    const std::string &name = objects_.panels()[static_cast<std::size_t>(panel)].name;
    // Done becomes a SimpleAck, Refused "service request denied", Busy "device busy", and Failed
    // (the default branch) "other".
    switch (command_(name, command, source).kind) {
    case CommandOutcome::Kind::Done:
        return Answer::Simple();
    case CommandOutcome::Kind::Refused:
        return Answer::Failure(ErrorClass::Services, error_code::kServiceRequestDenied);
    case CommandOutcome::Kind::Busy:
        return Answer::Failure(ErrorClass::Device, error_code::kDeviceBusy);
    default:
        return Answer::Failure(ErrorClass::Device, error_code::kOther);
    }
}

// Parses all six fields, checks that the panel's object reports events and that the acknowledged
// transition is the point's current, unacknowledged one, with a matching time stamp when one is
// given. Only then does it ask the panel to acknowledge.
BacnetApplication::Answer BacnetApplication::AcknowledgeAlarm(const Request &request, std::vector<Outgoing> &out) {
    Reader reader(request.apdu.data, request.apdu.dataSize);
    uint32_t process = 0, acknowledged = 0;
    ObjectId object;
    std::array<uint8_t, 8> stamp{}, ackStamp{};
    bool dated = false, ackDated = false;
    std::string who;
    if (!reader.ContextUnsigned(0, process) || !reader.ContextObjectId(1, object) ||
        !reader.ContextEnumerated(2, acknowledged) || !ReadTimeStamp(reader, 3, stamp, dated) ||
        !reader.ContextCharacterString(4, who) || !ReadTimeStamp(reader, 5, ackStamp, ackDated))
        return Answer::Rejected(reader.atEnd() ? reject_reason::kMissingRequiredParameter : reject_reason::kInvalidTag);
    if (!reader.atEnd())
        return Answer::Rejected(reject_reason::kTooManyArguments);
    // The gateway's own device (panel -1) has no objects that report events.
    if (request.panel < 0)
        return Answer::Failure(ErrorClass::Object, error_code::kUnknownObject);
    PanelDevice &panel = objects_.panels()[static_cast<std::size_t>(request.panel)];
    SafetyPoint *point = objects_.Reporter(panel, object);
    if (point == nullptr)
        return Answer::Failure(ErrorClass::Object, error_code::kUnknownObject);
    if (acknowledged > static_cast<uint32_t>(EventState::LifeSafetyAlarm))
        return Answer::Failure(ErrorClass::Services, error_code::kInvalidEventState);
    const Transition transition = TransitionTo(static_cast<EventState>(acknowledged));
    // A transition already acknowledged, or one that is not the point's current transition, is
    // refused with the same error.
    if (point->acked[transition] || TransitionTo(point->eventState) != transition)
        return Answer::Failure(ErrorClass::Services, error_code::kInvalidEventState);
    // The stamp is compared only when the request gave a date-time.
    if (dated && stamp != StampOctets(point->stamps[transition]))
        return Answer::Failure(ErrorClass::Services, error_code::kInvalidTimeStamp);
    // The point is marked acknowledged only after the panel accepted the command; a refusal or
    // failure is returned as the answer and changes nothing.
    const Answer answer = PanelCommand(request.panel, "acknowledge", request.peer, Printable(who));
    if (answer.kind != Answer::Kind::SimpleAck)
        return answer;
    point->acked[transition] = true;
    // The SimpleAck is put in `out` before the AckNotifications, and None is returned so no second
    // reply follows.
    Reply(request, answer, out);
    NotifyAck(request.panel, object, transition, point->eventState, DateTimeNow(), request.now, out);
    return {};
}

BacnetApplication::Answer BacnetApplication::LifeSafetyOperation(const Request &request) {
    Reader reader(request.apdu.data, request.apdu.dataSize);
    uint32_t process = 0, operation = 0;
    std::string who;
    ObjectId object;
    bool hasObject = false;
    if (!reader.ContextUnsigned(0, process) || !reader.ContextCharacterString(1, who) ||
        !reader.ContextEnumerated(2, operation))
        return Answer::Rejected(reader.atEnd() ? reject_reason::kMissingRequiredParameter : reject_reason::kInvalidTag);
    if (reader.NextIsContext(3)) {
        if (!reader.ContextObjectId(3, object))
            return Answer::Rejected(reject_reason::kInvalidTag);
        hasObject = true;
    }
    if (!reader.atEnd())
        return Answer::Rejected(reject_reason::kTooManyArguments);
    if (operation > life_safety_operation::kUnsilenceVisual)
        return Answer::Rejected(reject_reason::kParameterOutOfRange);
    // Operations are refused on the gateway's own device; only a panel's device takes them.
    if (request.panel < 0)
        return Answer::Failure(ErrorClass::Services, error_code::kServiceRequestDenied);
    const DeviceAt device = Device(request.panel);
    // A named object is only checked for existence; the command still goes to the whole panel.
    if (hasObject && !HasObject(device, object))
        return Answer::Failure(ErrorClass::Object, error_code::kUnknownObject);
    // The panel silences and resets as a whole: an operation on one of its objects is the
    // panel's. It cannot unsilence.
    std::string command;
    // 1 to 3 become "silence", 4 to 6 "reset", 0 a SimpleAck with no command sent; 7 to 9 fall to
    // the final branch and are denied.
    if (operation >= life_safety_operation::kSilence && operation <= life_safety_operation::kSilenceVisual)
        command = "silence";
    else if (operation >= life_safety_operation::kReset && operation <= life_safety_operation::kResetFault)
        command = "reset";
    else if (operation == life_safety_operation::kNone)
        return Answer::Simple();
    else
        return Answer::Failure(ErrorClass::Services, error_code::kServiceRequestDenied);
    return PanelCommand(request.panel, command, request.peer, Printable(who));
}

// Lists the panel's objects that are not in a quiet, fully acknowledged state, in object-list
// order. The list starts after `after` when one is given and stops at 16 entries, setting
// more-events when another qualifies.
BacnetApplication::Answer BacnetApplication::GetEventInformation(const Request &request) {
    Reader reader(request.apdu.data, request.apdu.dataSize);
    ObjectId after;
    bool hasAfter = false;
    if (reader.NextIsContext(0)) {
        if (!reader.ContextObjectId(0, after))
            return Answer::Rejected(reject_reason::kInvalidTag);
        hasAfter = true;
    }
    if (!reader.atEnd())
        return Answer::Rejected(reject_reason::kTooManyArguments);
    Writer ack;
    ack.Opening(0);
    bool more = false;
    if (request.panel >= 0) {
        PanelDevice &panel = objects_.panels()[static_cast<std::size_t>(request.panel)];
        std::vector<ObjectId> list = objects_.ObjectList(panel);
        auto from = list.begin();
        if (hasAfter) {
            // An `after` not in the list starts at the end, giving an empty list with more-events
            // false.
            from = std::find(list.begin(), list.end(), after);
            from = from == list.end() ? list.end() : std::next(from);
        }
        std::size_t given = 0;
        for (auto at = from; at != list.end(); ++at) {
            const SafetyPoint *point = objects_.Reporter(panel, *at);
            // Skips objects that report no events, and those that are normal with all three
            // transitions acknowledged.
            if (point == nullptr ||
                (point->eventState == EventState::Normal && point->acked[0] && point->acked[1] && point->acked[2]))
                continue;
            if (given == kSummariesPerAnswer) {
                more = true;
                break;
            }
            ++given;
            ack.ContextObjectId(0, *at);
            ack.ContextEnumerated(1, static_cast<uint32_t>(point->eventState));
            // Acknowledged bits in transition order: to-offnormal, to-fault, to-normal.
            ack.ContextBitString(2, {point->acked[0], point->acked[1], point->acked[2]});
            ack.Opening(3);
            for (const DateTime &stamp : point->stamps)
                WriteTimeStamp(ack, stamp);
            ack.Closing(3);
            ack.ContextEnumerated(4, static_cast<uint32_t>(NotifyType::Alarm));
            // Event_Enable is reported with all three transitions on, and the priorities are the
            // panel's three.
            ack.ContextBitString(5, {true, true, true});
            ack.Opening(6);
            for (uint8_t priority : panel.priority)
                ack.AppUnsigned(priority);
            ack.Closing(6);
        }
    }
    ack.Closing(0);
    ack.ContextBoolean(1, more);
    return Answer::Complex(std::move(ack.bytes()));
}

// Takes no parameters: any service data is rejected. Lists every reporting object not in the
// normal state, with no limit; the gateway's own device gets an empty list.
BacnetApplication::Answer BacnetApplication::GetAlarmSummary(const Request &request) {
    if (request.apdu.dataSize != 0)
        return Answer::Rejected(reject_reason::kTooManyArguments);
    Writer ack;
    if (request.panel >= 0) {
        PanelDevice &panel = objects_.panels()[static_cast<std::size_t>(request.panel)];
        for (const ObjectId &object : objects_.ObjectList(panel)) {
            const SafetyPoint *point = objects_.Reporter(panel, object);
            if (point == nullptr || point->eventState == EventState::Normal)
                continue;
            ack.AppObjectId(object);
            ack.AppEnumerated(static_cast<uint32_t>(point->eventState));
            ack.AppBitString({point->acked[0], point->acked[1], point->acked[2]});
        }
    }
    return Answer::Complex(std::move(ack.bytes()));
}

} // namespace kelhost::bacnet
