// SubscribeCOV, SubscribeCOVProperty and the COV notifications they bring.
#include <algorithm>

#include "kelhost/bacnet/bacnet_application.h"

namespace kelhost::bacnet {

// Serves both SubscribeCOV and SubscribeCOVProperty (`byProperty`). It parses the request, treats
// one with neither the confirmed flag nor a lifetime as a cancellation, checks the object (and for
// a property subscription, the property), stores the subscription, then sends the SimpleAck and a
// first notification.
BacnetApplication::Answer BacnetApplication::SubscribeCov(const Request &request, bool byProperty,
                                                          std::vector<Outgoing> &out) {
    Reader reader(request.apdu.data, request.apdu.dataSize);
    Subscription subscription;
    subscription.peer = request.peer;
    // The device instance (the gateway's for panel -1) keys the stored subscription together with
    // the object, so later lookups find it by device and object.
    subscription.device = DeviceInstance(request.panel);
    bool hasConfirmed = false, hasLifetime = false;
    // A failed read at the end of the data means the field was absent; anywhere else it means an
    // unexpected tag.
    if (!reader.ContextUnsigned(0, subscription.process) || !reader.ContextObjectId(1, subscription.object))
        return Answer::Rejected(reader.atEnd() ? reject_reason::kMissingRequiredParameter : reject_reason::kInvalidTag);
    if (reader.NextIsContext(2)) {
        if (!reader.ContextBoolean(2, subscription.confirmed))
            return Answer::Rejected(reject_reason::kInvalidTag);
        hasConfirmed = true;
    }
    if (reader.NextIsContext(3)) {
        if (!reader.ContextUnsigned(3, subscription.lifetime))
            return Answer::Rejected(reject_reason::kInvalidTag);
        hasLifetime = true;
    }
    if (byProperty) {
        subscription.byProperty = true;
        // The monitored property is wrapped in opening and closing tag 4: its identifier in
        // context 0, then an optional array index in context 1.
        if (!reader.Opening(4) || !reader.ContextUnsigned(0, subscription.property))
            return Answer::Rejected(reader.atEnd() ? reject_reason::kMissingRequiredParameter
                                                   : reject_reason::kInvalidTag);
        if (reader.NextIsContext(1) && !reader.ContextUnsigned(1, subscription.index))
            return Answer::Rejected(reject_reason::kInvalidTag);
        if (!reader.Closing(4))
            return Answer::Rejected(reject_reason::kInvalidTag);
        // A COV increment is for analog values; a life-safety state has none, so it is read
        // and not used.
        if (reader.NextIsContext(5) && !reader.SkipValue())
            return Answer::Rejected(reject_reason::kInvalidTag);
    }
    // Any bytes left after the last known field reject the whole request rather than being
    // ignored.
    if (!reader.atEnd())
        return Answer::Rejected(reject_reason::kTooManyArguments);
    // With neither optional field present, the request is a cancellation. A lifetime given without
    // the confirmed flag is rejected with a missing parameter, not taken as a cancellation.
    const bool cancel = !hasConfirmed && !hasLifetime;
    if (!cancel && !hasConfirmed)
        return Answer::Rejected(reject_reason::kMissingRequiredParameter);
    if (cancel) {
        // Cancelling what is not there is no error: the BMS wants none, and has none.
        subscriptions_.Cancel(subscription);
        return Answer::Simple();
    }
    const DeviceAt device = Device(request.panel);
    if (!HasObject(device, subscription.object))
        return Answer::Failure(ErrorClass::Object, error_code::kUnknownObject);
    // Only life-safety points and zones can be subscribed to; an existing device or Notification
    // Class object gets "optional functionality not supported".
    if (subscription.object.type != object_type::kLifeSafetyPoint &&
        subscription.object.type != object_type::kLifeSafetyZone)
        return Answer::Failure(ErrorClass::Object, error_code::kOptionalFunctionalityNotSupported);
    if (byProperty) {
        Writer value;
        BacnetError error;
        // The property must be readable now, and its read error is passed back unchanged; the
        // value read is discarded.
        if (!ReadPropertyValue(device, subscription.object, subscription.property, subscription.index, value, error))
            return Answer::Failure(error.errorClass, error.code);
    }
    // A lifetime of 0 leaves `expires` unset, so the subscription does not time out. With 300, it
    // expires at now + 300 s.
    if (subscription.lifetime != 0)
        subscription.expires = request.now + std::chrono::seconds(subscription.lifetime);
    if (!subscriptions_.Add(subscription))
        return Answer::Failure(ErrorClass::Resources, error_code::kNoSpaceToAddListElement);
    // The SimpleAck first, then the first notification: what the object holds now.
    Reply(request, Answer::Simple(), out);
    // The notification is sent on the stored copy, found by matching peer, process, kind, property
    // and index, because NotifyCov records what it sent in `sent`. Later rounds compare against
    // that copy.
    if (std::vector<Subscription> *on = subscriptions_.On(subscription.device, subscription.object))
        for (Subscription &held : *on)
            if (held.peer == subscription.peer && held.process == subscription.process &&
                held.byProperty == subscription.byProperty && held.property == subscription.property &&
                held.index == subscription.index)
                NotifyCov(request.panel, held, true, request.now, out);
    // The SimpleAck is already in `out`, so the None kind is returned instead of a second answer.
    return {};
}

// Encodes the subscribed values, sends nothing when they equal the last ones sent (unless
// `always`), records them, and wraps them with the process, device, object and remaining lifetime.
// The notification is confirmed or unconfirmed as the subscriber asked.
void BacnetApplication::NotifyCov(int panel, Subscription &subscription, bool always, Clock::time_point now,
                                  std::vector<Outgoing> &out) {
    const DeviceAt device = Device(panel);
    Writer values;
    if (subscription.byProperty) {
        Writer value;
        BacnetError error;
        // A property that can no longer be read produces no notification at all, and `sent` is
        // left as it was.
        if (!ReadPropertyValue(device, subscription.object, subscription.property, subscription.index, value, error))
            return;
        values.ContextUnsigned(0, subscription.property);
        if (subscription.index != kNoIndex)
            values.ContextUnsigned(1, subscription.index);
        values.Opening(2);
        values.Raw(value.bytes().data(), value.bytes().size());
        values.Closing(2);
        // A property notification also carries Status_Flags, unless Status_Flags is itself the
        // subscribed property, so it is not listed twice.
        if (subscription.property != property::kStatusFlags) {
            Writer flags;
            ReadPropertyValue(device, subscription.object, property::kStatusFlags, kNoIndex, flags, error);
            values.ContextUnsigned(0, property::kStatusFlags);
            values.Opening(2);
            values.Raw(flags.bytes().data(), flags.bytes().size());
            values.Closing(2);
        }
    } else {
        WriteCovValues(device, subscription.object, values);
    }
    // Change is detected on the encoded bytes. Any differing octet in any listed value counts as a
    // change.
    if (!always && values.bytes() == subscription.sent)
        return;
    subscription.sent = values.bytes();
    Writer data;
    data.ContextUnsigned(0, subscription.process);
    data.ContextObjectId(1, {object_type::kDevice, DeviceInstance(panel)});
    data.ContextObjectId(2, subscription.object);
    uint32_t remaining = 0;
    // The remaining time is 0 for a subscription with no lifetime or one already past its expiry.
    // duration_cast truncates, so 90.6 s left is sent as 90.
    if (subscription.lifetime != 0 && subscription.expires > now)
        remaining = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(subscription.expires - now).count());
    data.ContextUnsigned(3, remaining);
    data.Opening(4);
    data.Raw(values.bytes().data(), values.bytes().size());
    data.Closing(4);
    // Confirmed notifications go through transactions_, which owns their retries; unconfirmed ones
    // go straight to the subscriber, never broadcast.
    if (subscription.confirmed)
        transactions_.Request(subscription.peer, panel, confirmed::kConfirmedCovNotification, data.bytes(), now, out);
    else
        Unconfirmed(subscription.peer, panel, unconfirmed::kCovNotification, data.bytes(), false, out);
}

} // namespace kelhost::bacnet
