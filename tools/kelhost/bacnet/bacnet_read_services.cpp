// ReadProperty, ReadPropertyMultiple, WriteProperty and Who-Has.
#include <algorithm>

#include "kelhost/bacnet/bacnet_application.h"

namespace kelhost::bacnet {
namespace {

// Why a request's data could not be read: cut short, or a tag that does not belong there.
uint8_t RejectFor(const Reader &reader) {
    // Callers use this after a failed read. A read that fails leaves the position where it was, so
    // atEnd() tells apart data that ran out from a tag that was present but wrong.
    return reader.atEnd() ? reject_reason::kMissingRequiredParameter : reject_reason::kInvalidTag;
}

// Device instance 4194303 names the device asked.
ObjectId Resolved(ObjectId object, uint32_t device) {
    // Only a Device identifier is changed; every other object passes through unchanged. For
    // example, {Device, kMostInstance} asked of a device whose instance is 1200 becomes {Device,
    // 1200}, and acks echo that resolved identifier.
    if (object.type == object_type::kDevice && object.instance == kMostInstance)
        object.instance = device;
    return object;
}

// These three ids name groups of properties rather than one property. ReadProperty refuses them,
// and ReadPropertyMultiple expands them through PropertiesOf.
bool IsSelector(uint32_t property) {
    return property == property::kAll || property == property::kRequired || property == property::kOptional;
}

// ReadProperty's and WriteProperty's first fields: the object, the property and its array
// index if given. 0, or the reason to reject the request.
uint8_t ReadReference(Reader &reader, ObjectId &object, uint32_t &property, uint32_t &index) {
    // index starts as kNoIndex, so a request without tag [2] means the whole property. Whatever
    // follows tag [1] when it is not [2] is left for the caller to accept or reject. A tag [2]
    // that is present but malformed is rejected.
    index = kNoIndex;
    if (!reader.ContextObjectId(0, object) || !reader.ContextUnsigned(1, property))
        return RejectFor(reader);
    if (reader.NextIsContext(2) && !reader.ContextUnsigned(2, index))
        return reject_reason::kInvalidTag;
    return 0;
}

} // namespace

// Parses the reference, resolves the wildcard Device, and reads the value into its own Writer.
// Only then does it build the ack: [0] object, [1] property, [2] index when one was asked, and the
// value inside [3]. A failed read therefore returns an Error and leaves no partial ack.
BacnetApplication::Answer BacnetApplication::ReadProperty(const Request &request) {
    Reader reader(request.apdu.data, request.apdu.dataSize);
    ObjectId object;
    uint32_t property = 0, index = kNoIndex;
    if (const uint8_t reason = ReadReference(reader, object, property, index))
        return Answer::Rejected(reason);
    // Any bytes after the reference make the request too long. ReadReference itself does not check
    // for them.
    if (!reader.atEnd())
        return Answer::Rejected(reject_reason::kTooManyArguments);
    const DeviceAt device = Device(request.panel);
    object = Resolved(object, DeviceInstance(request.panel));
    // A group selector is answered with an Error of unknown property rather than a Reject.
    if (IsSelector(property))
        return Answer::Failure(ErrorClass::Property, error_code::kUnknownProperty);
    Writer value;
    BacnetError error;
    if (!ReadPropertyValue(device, object, property, index, value, error))
        return Answer::Failure(error.errorClass, error.code);
    Writer ack;
    ack.ContextObjectId(0, object);
    ack.ContextUnsigned(1, property);
    if (index != kNoIndex)
        ack.ContextUnsigned(2, index);
    ack.Opening(3);
    ack.Raw(value.bytes().data(), value.bytes().size());
    ack.Closing(3);
    return Answer::Complex(std::move(ack.bytes()));
}

// Each access specification is [0] object and then [1]{ [0] property, optional [1] index ... }[1].
// Each property gets [2] property, [3] index when given, then [4] value or [5] error. Per-property
// errors stay inside the ack. A parse error anywhere rejects the whole request and drops
// everything built so far.
BacnetApplication::Answer BacnetApplication::ReadPropertyMultiple(const Request &request) {
    Reader reader(request.apdu.data, request.apdu.dataSize);
    const DeviceAt device = Device(request.panel);
    Writer ack;
    // An empty request is rejected here. The loop below would otherwise return an empty ack.
    if (reader.atEnd())
        return Answer::Rejected(reject_reason::kMissingRequiredParameter);
    while (!reader.atEnd()) {
        ObjectId object;
        if (!reader.ContextObjectId(0, object) || !reader.Opening(1))
            return Answer::Rejected(RejectFor(reader));
        object = Resolved(object, DeviceInstance(request.panel));
        ack.ContextObjectId(0, object);
        ack.Opening(1);
        bool any = false;
        // The closing [1] is consumed by this test. If the data ends before it, the
        // ContextUnsigned(0) below fails at the end and gives missing required parameter.
        while (!reader.Closing(1)) {
            uint32_t property = 0, index = kNoIndex;
            if (!reader.ContextUnsigned(0, property))
                return Answer::Rejected(RejectFor(reader));
            Tag next;
            // The list's closing tag also has number 1, so !next.closing is what tells an array
            // index from the end of the list.
            const bool indexed = reader.PeekTag(next) && next.context && next.number == 1 && !next.closing;
            if (indexed && !reader.ContextUnsigned(1, index))
                return Answer::Rejected(reject_reason::kInvalidTag);
            // Marks the list as not empty. A specification with an empty property list is rejected
            // after the loop.
            any = true;
            std::vector<uint32_t> properties{property};
            if (IsSelector(property)) {
                // For a missing object, a selector gives one result: the selector's own id with an
                // unknown-object error. A named property on a missing object is left to
                // ReadPropertyValue.
                if (!HasObject(device, object)) {
                    ack.ContextUnsigned(2, property);
                    ack.Opening(5);
                    ack.AppEnumerated(static_cast<uint32_t>(ErrorClass::Object));
                    ack.AppEnumerated(error_code::kUnknownObject);
                    ack.Closing(5);
                    continue;
                }
                properties = PropertiesOf(object.type, property);
                // A group read names no index, so none is read or echoed. If PropertiesOf returns
                // nothing, this access specification gets no results.
                index = kNoIndex;
            }
            // For a single property, properties holds just that id, so one loop serves both cases.
            for (uint32_t each : properties) {
                ack.ContextUnsigned(2, each);
                if (index != kNoIndex)
                    ack.ContextUnsigned(3, index);
                Writer value;
                BacnetError error;
                if (ReadPropertyValue(device, object, each, index, value, error)) {
                    ack.Opening(4);
                    ack.Raw(value.bytes().data(), value.bytes().size());
                    ack.Closing(4);
                } else {
                    ack.Opening(5);
                    ack.AppEnumerated(static_cast<uint32_t>(error.errorClass));
                    ack.AppEnumerated(error.code);
                    ack.Closing(5);
                }
            }
        }
        if (!any)
            return Answer::Rejected(reject_reason::kMissingRequiredParameter);
        ack.Closing(1);
    }
    return Answer::Complex(std::move(ack.bytes()));
}

namespace {

// One BACnetDestination of a recipient list being written.
bool ReadDestination(Reader &reader, Recipient &recipient) {
    // Fields are read in this order: valid days (exactly 7 bits), from time, to time, then the
    // recipient as [0] device or [1]{network, MAC}, process identifier, confirmed flag, and
    // transitions (exactly 3 bits). Any mismatch returns false and may leave recipient partly
    // filled.
    std::vector<bool> days, transitions;
    std::array<uint8_t, 4> from{}, to{};
    if (!reader.AppBitString(days, 7) || days.size() != 7 || !reader.AppFourOctets(AppTag::Time, from) ||
        !reader.AppFourOctets(AppTag::Time, to))
        return false;
    recipient.validDays = 0;
    // Day d of the bit string sets bit d, so days 0 and 4 give validDays 17.
    for (std::size_t day = 0; day < 7; ++day)
        if (days[day])
            recipient.validDays = static_cast<uint8_t>(recipient.validDays | (1u << day));
    auto timeOf = [](const std::array<uint8_t, 4> &octets) {
        DateTime time;
        time.known = true;
        // An octet of 255 becomes 0, so 23:59 with seconds and hundredths of 255 is kept as
        // 23:59:00.00.
        time.hour = octets[0] == 255 ? 0 : octets[0];
        time.minute = octets[1] == 255 ? 0 : octets[1];
        time.second = octets[2] == 255 ? 0 : octets[2];
        time.hundredths = octets[3] == 255 ? 0 : octets[3];
        return time;
    };
    recipient.from = timeOf(from);
    recipient.to = timeOf(to);
    if (reader.NextIsContext(0)) {
        ObjectId device;
        // A [0] choice that is not a Device identifier fails the whole destination.
        if (!reader.ContextObjectId(0, device) || device.type != object_type::kDevice)
            return false;
        recipient.byDevice = true;
        recipient.device = device.instance;
    } else {
        uint32_t network = 0;
        std::vector<uint8_t> mac;
        // The network number must fit 0 to 0xFFFE, and the MAC may have at most 6 octets. The
        // check below then requires network 0 and exactly 6 octets.
        if (!reader.Opening(1) || !reader.AppUnsigned(network) || network > 0xFFFE ||
            !reader.AppOctetString(mac, 6) || !reader.Closing(1))
            return false;
        // This gateway reaches recipients on its own B/IP network: an address and port.
        if (network != 0 || mac.size() != 6)
            return false;
        recipient.address.length = 6;
        std::copy(mac.begin(), mac.end(), recipient.address.octets.begin());
    }
    uint32_t process = 0;
    if (!reader.AppUnsigned(process) || !reader.AppBoolean(recipient.confirmed) ||
        !reader.AppBitString(transitions, 3) || transitions.size() != 3)
        return false;
    recipient.process = process;
    // The first transition bit becomes 1, the second 2 and the third 4, so [true, false, true]
    // gives 5.
    recipient.transitions =
        static_cast<uint8_t>((transitions[0] ? 1 : 0) | (transitions[1] ? 2 : 0) | (transitions[2] ? 4 : 0));
    return true;
}

} // namespace

// The one property a BMS may write is a Notification Class's recipient list: nothing written
// here reaches a panel.
BacnetApplication::Answer BacnetApplication::WriteProperty(const Request &request) {
    // Records where the [3] value starts and ends without parsing it. It then checks, in order:
    // the object exists, the property belongs to the type, the property is the one writable one,
    // and no index was given. Only then is the value parsed from the saved span.
    Reader reader(request.apdu.data, request.apdu.dataSize);
    ObjectId object;
    uint32_t property = 0, index = kNoIndex;
    if (const uint8_t reason = ReadReference(reader, object, property, index))
        return Answer::Rejected(reason);
    // valueAt is the offset of the opening [3]. SkipValue moves past its matching closing tag, so
    // the span holds both tags.
    const std::size_t valueAt = reader.position();
    if (!reader.NextIsContext(3) || !reader.SkipValue())
        return Answer::Rejected(RejectFor(reader));
    const std::size_t valueEnd = reader.position();
    uint32_t priority = 0;
    if (reader.NextIsContext(4) && !reader.ContextUnsigned(4, priority))
        return Answer::Rejected(reject_reason::kInvalidTag);
    if (!reader.atEnd())
        return Answer::Rejected(reject_reason::kTooManyArguments);
    const DeviceAt device = Device(request.panel);
    object = Resolved(object, DeviceInstance(request.panel));
    if (!HasObject(device, object))
        return Answer::Failure(ErrorClass::Object, error_code::kUnknownObject);
    const std::vector<uint32_t> all = PropertiesOf(object.type, property::kAll);
    // This check comes before the write-access check, so a property the type lacks gives unknown
    // property rather than write access denied.
    if (std::find(all.begin(), all.end(), property) == all.end())
        return Answer::Failure(ErrorClass::Property, error_code::kUnknownProperty);
    if (object.type != object_type::kNotificationClass || property != property::kRecipientList)
        return Answer::Failure(ErrorClass::Property, error_code::kWriteAccessDenied);
    if (index != kNoIndex)
        return Answer::Failure(ErrorClass::Property, error_code::kPropertyIsNotAnArray);
    // A second Reader covers exactly the saved span. SkipValue already matched its nesting, so the
    // closing [3] is there to end the loop, and [3][3] gives an empty list.
    Reader value(request.apdu.data + valueAt, valueEnd - valueAt);
    value.Opening(3);
    std::vector<Recipient> recipients;
    while (!value.Closing(3)) {
        Recipient recipient;
        // One malformed destination fails the whole write, and the stored list stays as it was.
        if (!ReadDestination(value, recipient))
            return Answer::Failure(ErrorClass::Property, error_code::kInvalidDataType);
        // The check runs before the push, so a list of exactly kMostRecipients is accepted.
        if (recipients.size() == kMostRecipients)
            return Answer::Failure(ErrorClass::Resources, error_code::kNoSpaceToWriteProperty);
        recipients.push_back(recipient);
    }
    PanelDevice &panel = objects_.panels()[static_cast<std::size_t>(request.panel)];
    // The whole list is replaced only after every entry has parsed.
    panel.recipients = std::move(recipients);
    nextBinding_ = request.now; // recipients named by device are looked for now
    return Answer::Simple();
}

// Reads an optional range [0] low and [1] high, then either [2] object identifier or [3] name.
// Malformed data, trailing data, or a device instance outside the range ends it with no answer.
// Only the first matching object in the list is answered, with an I-Have carrying the device, the
// object and its name.
void BacnetApplication::WhoHas(const Peer &peer, int panel, Reader &reader, bool broadcast,
                               std::vector<Outgoing> &out) const {
    uint32_t low = 0, high = kMostInstance;
    // If [0] is given, [1] must follow it. Without a range, every instance from 0 to kMostInstance
    // matches.
    if (reader.NextIsContext(0) && (!reader.ContextUnsigned(0, low) || !reader.ContextUnsigned(1, high)))
        return;
    ObjectId wanted;
    std::string name;
    const bool byId = reader.NextIsContext(2);
    if (byId ? !reader.ContextObjectId(2, wanted) : !reader.ContextCharacterString(3, name))
        return;
    const uint32_t instance = DeviceInstance(panel);
    if (!reader.atEnd() || instance < low || instance > high)
        return;
    const DeviceAt device = Device(panel);
    std::vector<ObjectId> objects = panel < 0 ? objects_.GatewayObjectList()
                                              : objects_.ObjectList(objects_.panels()[static_cast<std::size_t>(panel)]);
    for (const ObjectId &object : objects) {
        // The wanted identifier is resolved, so a wildcard Device identifier matches this device's
        // own Device object. Names must match exactly.
        if (byId ? !(Resolved(wanted, instance) == object) : ObjectName(device, object) != name)
            continue;
        Writer data;
        data.AppObjectId({object_type::kDevice, instance});
        data.AppObjectId(object);
        data.AppCharacterString(ObjectName(device, object));
        Unconfirmed(peer, panel, unconfirmed::kIHave, data.bytes(), broadcast, out);
        return;
    }
}

} // namespace kelhost::bacnet
