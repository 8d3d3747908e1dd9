/*
 * Answers property reads for the objects of the gateway's Device and of each panel's device.
 * ReadPropertyValue first checks that the object exists on that device, that the property is in
 * its type's list and that an index is only given for an array property. It then answers the
 * identity properties and Property_List itself, and hands the rest to the Device, Notification
 * Class or Life Safety reader. The same reads build the values of a COV notification. Dates, time
 * stamps and BACnetDestination recipients are encoded here for use by other code as well.
 */
#include "kelhost/bacnet/bacnet_properties.h"

#include <algorithm>
#include <functional>

#include "kelhost/model/image_snapshot.h"

#ifndef KELNF_VERSION
// The default when the build does not define a version; it is reported as both the firmware
// revision and the application software revision.
#define KELNF_VERSION "0"
#endif

namespace kelhost::bacnet {
namespace {

using namespace property;

// Each type's properties, required first; Pick joins them, and Property_List is derived from the
// joined list.
constexpr uint32_t kDeviceRequired[] = {kObjectIdentifier, kObjectName, kObjectType, kSystemStatus, kVendorName,
                                         kVendorIdentifier, kModelName, kFirmwareRevision,
                                         kApplicationSoftwareVersion, kProtocolVersion, kProtocolRevision,
                                         kProtocolServicesSupported, kProtocolObjectTypesSupported, kObjectList,
                                         kMaxApduLengthAccepted, kSegmentationSupported, kApduTimeout,
                                         kNumberOfApduRetries, kDeviceAddressBinding, kDatabaseRevision,
                                         kPropertyList};
constexpr uint32_t kDeviceOptional[] = {kDescription, kMaxSegmentsAccepted, kApduSegmentTimeout,
                                         kActiveCovSubscriptions};
constexpr uint32_t kSafetyRequired[] = {kObjectIdentifier, kObjectName, kObjectType, kPresentValue, kTrackingValue,
                                         kStatusFlags, kEventState, kOutOfService, kReliability, kMode,
                                         kAcceptedModes, kSilenced, kOperationExpected, kPropertyList};
constexpr uint32_t kZoneRequired[] = {kObjectIdentifier, kObjectName, kObjectType, kPresentValue, kTrackingValue,
                                       kStatusFlags, kEventState, kOutOfService, kReliability, kMode,
                                       kAcceptedModes, kSilenced, kOperationExpected, kZoneMembers, kPropertyList};
constexpr uint32_t kPointOptional[] = {kDescription, kMemberOf, kNotificationClass, kEventEnable,
                                        kAckedTransitions, kNotifyType, kEventTimeStamps, kLifeSafetyAlarmValues,
                                        kFaultValues, kRestored};
constexpr uint32_t kZoneOptional[] = {kDescription, kNotificationClass, kEventEnable, kAckedTransitions,
                                       kNotifyType, kEventTimeStamps, kLifeSafetyAlarmValues, kFaultValues};
constexpr uint32_t kClassRequired[] = {kObjectIdentifier, kObjectName, kObjectType, kNotificationClass,
                                        kPriority, kAckRequired, kRecipientList, kPropertyList};
constexpr uint32_t kClassOptional[] = {kDescription};

// kAll gives required then optional, kRequired or kOptional gives one group, and any other value
// gives an empty list.
template <std::size_t A, std::size_t B>
std::vector<uint32_t> Pick(uint32_t which, const uint32_t (&required)[A], const uint32_t (&optional)[B]) {
    std::vector<uint32_t> list;
    if (which == kAll || which == kRequired)
        list.insert(list.end(), required, required + A);
    if (which == kAll || which == kOptional)
        list.insert(list.end(), optional, optional + B);
    return list;
}

// A bit string of `count` bits with only the listed positions set; each position must be below
// count.
std::vector<bool> Bits(std::size_t count, std::initializer_list<int> set) {
    std::vector<bool> bits(count, false);
    for (int bit : set)
        bits[static_cast<std::size_t>(bit)] = true;
    return bits;
}

std::vector<bool> ServicesSupported() {
    return Bits(service_bit::kCount,
                {confirmed::kAcknowledgeAlarm, confirmed::kGetAlarmSummary, confirmed::kSubscribeCov,
                 confirmed::kReadProperty, confirmed::kReadPropertyMultiple, confirmed::kWriteProperty,
                 service_bit::kWhoHas, service_bit::kWhoIs, service_bit::kLifeSafetyOperation,
                 service_bit::kSubscribeCovProperty, service_bit::kGetEventInformation});
}

// Bit 0 is to-offnormal, bit 1 to-fault and bit 2 to-normal: ackRequired 0x03 gives {true, true,
// false}.
std::vector<bool> Transitions(uint8_t bits) { return {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0}; }

// An array property: its size at index 0, one element, or all of it.
bool Array(std::size_t count, uint32_t index, Writer &out, BacnetError &error,
           const std::function<void(std::size_t)> &element) {
    // With a three-element priority array, index 0 writes 3, index 2 writes priority[1] (120 by
    // default), and index 4 is an invalid array index.
    if (index == kNoIndex) {
        for (std::size_t at = 0; at < count; ++at)
            element(at);
    } else if (index == 0)
        out.AppUnsigned(static_cast<uint32_t>(count));
    else if (index <= count)
        element(index - 1);
    else {
        error = {ErrorClass::Property, error_code::kInvalidArrayIndex};
        return false;
    }
    return true;
}

// These four are the only properties that accept an index; ReadPropertyValue rejects an index on
// any other with PropertyIsNotAnArray.
bool IsArray(uint32_t id) {
    return id == kObjectList || id == kPropertyList || id == kPriority || id == kEventTimeStamps;
}

// A negative panel marks the gateway's own Device, which has no PanelDevice.
const PanelDevice *PanelOf(const DeviceAt &device) {
    return device.panel < 0 ? nullptr : &device.objects.panels()[static_cast<std::size_t>(device.panel)];
}

uint32_t DeviceInstance(const DeviceAt &device) {
    const PanelDevice *panel = PanelOf(device);
    // The gateway's instance comes from the settings, a panel device's from its PanelDevice.
    return panel ? panel->instance : static_cast<uint32_t>(device.objects.settings().deviceInstance);
}

bool ReadDevice(const DeviceAt &device, uint32_t id, uint32_t index, Writer &out, BacnetError &error) {
    const PanelDevice *panel = PanelOf(device);
    switch (id) {
    case kSystemStatus:
        // Only a panel device whose link is not up reports non-operational; the gateway's Device
        // always reports operational.
        out.AppEnumerated(static_cast<uint32_t>(panel && !panel->linkOk ? DeviceStatus::NonOperational
                                                                           : DeviceStatus::Operational));
        return true;
    case kVendorName:
        out.AppCharacterString("KelNF");
        return true;
    case kVendorIdentifier:
        out.AppUnsigned(0);
        return true;
    case kModelName:
        out.AppCharacterString("KelNF");
        return true;
    case kFirmwareRevision:
    case kApplicationSoftwareVersion:
        out.AppCharacterString(KELNF_VERSION);
        return true;
    case kProtocolVersion:
        out.AppUnsigned(1);
        return true;
    case kProtocolRevision:
        out.AppUnsigned(14);
        return true;
    case kProtocolServicesSupported:
        out.AppBitString(ServicesSupported());
        return true;
    case kProtocolObjectTypesSupported:
        // 55 bits, with only Device, Notification Class, Life Safety Point and Life Safety Zone
        // set.
        out.AppBitString(Bits(55, {object_type::kDevice, object_type::kNotificationClass,
                                   object_type::kLifeSafetyPoint, object_type::kLifeSafetyZone}));
        return true;
    case kObjectList: {
        const std::vector<ObjectId> list =
            panel ? device.objects.ObjectList(*panel) : device.objects.GatewayObjectList();
        return Array(list.size(), index, out, error, [&](std::size_t at) { out.AppObjectId(list[at]); });
    }
    case kMaxApduLengthAccepted:
        out.AppUnsigned(1476);
        return true;
    case kSegmentationSupported:
        out.AppEnumerated(kSegmentedTransmit);
        return true;
    case kMaxSegmentsAccepted:
        out.AppUnsigned(64);
        return true;
    case kApduTimeout:
        out.AppUnsigned(3000);
        return true;
    case kApduSegmentTimeout:
        out.AppUnsigned(2000);
        return true;
    case kNumberOfApduRetries:
        out.AppUnsigned(3);
        return true;
    case kDeviceAddressBinding:
        return true; // an empty list
    case kDatabaseRevision:
        out.AppUnsigned(device.objects.databaseRevision());
        return true;
    case kDescription:
        out.AppCharacterString(panel ? "fire alarm panel " + panel->name + " of site " + device.objects.siteName()
                                     : "KelNF gateway of site " + device.objects.siteName());
        return true;
    case kActiveCovSubscriptions:
        // The count comes from the caller through DeviceAt.
        out.AppUnsigned(static_cast<uint32_t>(device.covSubscriptions));
        return true;
    default:
        error = {ErrorClass::Property, error_code::kUnknownProperty};
        return false;
    }
}

bool ReadSafety(const DeviceAt &device, ObjectId object, uint32_t id, uint32_t index, Writer &out,
                BacnetError &error) {
    // Reached only for a panel device, because HasObject admits nothing but the Device on the
    // gateway. The point is looked up again by instance after HasObject has found it.
    const PanelDevice &panel = *PanelOf(device);
    const bool zone = object.type == object_type::kLifeSafetyZone;
    const SafetyPoint &point = zone ? panel.zone : *device.objects.PointOf(panel, object.instance);
    switch (id) {
    case kPresentValue:
        out.AppEnumerated(static_cast<uint32_t>(point.present));
        return true;
    case kTrackingValue:
        out.AppEnumerated(static_cast<uint32_t>(point.tracking));
        return true;
    case kStatusFlags:
        out.AppBitString(StatusFlags(point, panel.linkOk));
        return true;
    case kEventState:
        out.AppEnumerated(static_cast<uint32_t>(point.eventState));
        return true;
    case kOutOfService:
        out.AppBoolean(false);
        return true;
    case kReliability:
        out.AppEnumerated(static_cast<uint32_t>(panel.linkOk ? Reliability::NoFaultDetected
                                                            : Reliability::CommunicationFailure));
        return true;
    case kMode:
        out.AppEnumerated(life_safety_mode::kOn);
        return true;
    case kAcceptedModes:
        out.AppEnumerated(life_safety_mode::kOn);
        return true;
    case kSilenced:
        out.AppEnumerated(static_cast<uint32_t>(SilencedState::Unsilenced));
        return true;
    case kOperationExpected:
        // Reset is expected while the latched present value differs from the live tracking value,
        // for example alarm held after the word went quiet.
        out.AppEnumerated(point.present != point.tracking ? life_safety_operation::kReset
                                                          : life_safety_operation::kNone);
        return true;
    case kDescription:
        out.AppCharacterString(zone ? "every point and trouble entry of panel " + panel.name : point.label);
        return true;
    case kMemberOf:
        // Member_Of applies only to points, Zone_Members only to the zone and Restored only to
        // points; each break falls through to UnknownProperty below.
        if (zone)
            break;
        out.AppObjectId({object_type::kLifeSafetyZone, kZoneInstance});
        return true;
    case kZoneMembers:
        if (!zone)
            break;
        // Members are taken in Object_List order, keeping only the Life Safety Points of this
        // panel.
        for (const ObjectId &member : device.objects.ObjectList(panel))
            if (member.type == object_type::kLifeSafetyPoint)
                out.AppObjectId(member);
        return true;
    case kNotificationClass:
        out.AppUnsigned(kNotificationClassInstance);
        return true;
    case kEventEnable:
        out.AppBitString({true, true, true});
        return true;
    case kAckedTransitions:
        out.AppBitString({point.acked[0], point.acked[1], point.acked[2]});
        return true;
    case kNotifyType:
        out.AppEnumerated(static_cast<uint32_t>(NotifyType::Alarm));
        return true;
    case kEventTimeStamps:
        return Array(3, index, out, error, [&](std::size_t at) { WriteTimeStamp(out, point.stamps[at]); });
    case kLifeSafetyAlarmValues:
        // Written as a list of two values: alarm and fault-alarm.
        out.AppEnumerated(static_cast<uint32_t>(LifeSafetyState::Alarm));
        out.AppEnumerated(static_cast<uint32_t>(LifeSafetyState::FaultAlarm));
        return true;
    case kFaultValues:
        out.AppEnumerated(static_cast<uint32_t>(LifeSafetyState::Fault));
        return true;
    case kRestored:
        if (zone)
            break;
        out.AppBoolean(point.restored);
        return true;
    default:
        break;
    }
    error = {ErrorClass::Property, error_code::kUnknownProperty};
    return false;
}

bool ReadClass(const DeviceAt &device, uint32_t id, uint32_t index, Writer &out, BacnetError &error) {
    // Like ReadSafety, reached only for a panel device.
    const PanelDevice &panel = *PanelOf(device);
    switch (id) {
    case kNotificationClass:
        out.AppUnsigned(kNotificationClassInstance);
        return true;
    case kPriority:
        return Array(3, index, out, error, [&](std::size_t at) { out.AppUnsigned(panel.priority[at]); });
    case kAckRequired:
        out.AppBitString(Transitions(panel.ackRequired));
        return true;
    case kRecipientList:
        // An empty recipient list writes nothing, so the value is an empty list.
        for (const Recipient &recipient : panel.recipients)
            WriteDestination(out, recipient);
        return true;
    case kDescription:
        out.AppCharacterString("the BMS recipients of panel " + panel.name + "'s events");
        return true;
    default:
        error = {ErrorClass::Property, error_code::kUnknownProperty};
        return false;
    }
}

// Only the time of day is written; the date fields of `time` are ignored.
void WriteTimeOfDay(Writer &out, const DateTime &time) { out.AppTime(time.hour, time.minute, time.second, time.hundredths); }

} // namespace

std::vector<uint32_t> PropertiesOf(uint16_t type, uint32_t which) {
    switch (type) {
    case object_type::kDevice:
        return Pick(which, kDeviceRequired, kDeviceOptional);
    case object_type::kLifeSafetyPoint:
        return Pick(which, kSafetyRequired, kPointOptional);
    case object_type::kLifeSafetyZone:
        return Pick(which, kZoneRequired, kZoneOptional);
    case object_type::kNotificationClass:
        return Pick(which, kClassRequired, kClassOptional);
    default:
        // An unknown type has no properties, so ReadPropertyValue answers UnknownProperty for it.
        return {};
    }
}

bool HasObject(const DeviceAt &device, ObjectId object) {
    if (const PanelDevice *panel = PanelOf(device))
        return device.objects.Has(*panel, object);
    // The gateway's device holds only its Device object, and only at its own instance.
    return object.type == object_type::kDevice && object.instance == DeviceInstance(device);
}

std::string ObjectName(const DeviceAt &device, ObjectId object) {
    const PanelDevice *panel = PanelOf(device);
    // The gateway has only its Device object, so every name asked of it is the site's.
    if (panel == nullptr)
        return "kelnf " + device.objects.siteName();
    switch (object.type) {
    case object_type::kDevice:
        return panel->name;
    case object_type::kLifeSafetyZone:
        return panel->name + " zone";
    case object_type::kNotificationClass:
        return panel->name + " notification class";
    default: {
        const std::string address = AddressOfInstance(object.instance);
        // The address decides the word: for a panel named P1, instance 1005 gives "P1 trouble T05"
        // and instance 45 gives "P1 point 045".
        return panel->name + (address[0] == 'T' ? " trouble " : " point ") + address;
    }
    }
}

bool ReadPropertyValue(const DeviceAt &device, ObjectId object, uint32_t propertyId, uint32_t index, Writer &out,
                       BacnetError &error) {
    // The checks run in this order, so an unknown object is reported before an unknown property,
    // and an unknown property before an index on a non-array.
    if (!HasObject(device, object)) {
        error = {ErrorClass::Object, error_code::kUnknownObject};
        return false;
    }
    const std::vector<uint32_t> all = PropertiesOf(object.type, kAll);
    if (std::find(all.begin(), all.end(), propertyId) == all.end()) {
        error = {ErrorClass::Property, error_code::kUnknownProperty};
        return false;
    }
    if (index != kNoIndex && !IsArray(propertyId)) {
        error = {ErrorClass::Property, error_code::kPropertyIsNotAnArray};
        return false;
    }
    switch (propertyId) {
    case kObjectIdentifier:
        out.AppObjectId(object);
        return true;
    case kObjectName:
        out.AppCharacterString(ObjectName(device, object));
        return true;
    case kObjectType:
        out.AppEnumerated(object.type);
        return true;
    case kPropertyList: {
        // The four identity properties are left out of the list: a Life Safety Point's 14 required
        // and 10 optional properties give 20 entries.
        std::vector<uint32_t> listed;
        for (uint32_t id : all)
            if (id != kObjectIdentifier && id != kObjectName && id != kObjectType && id != kPropertyList)
                listed.push_back(id);
        return Array(listed.size(), index, out, error, [&](std::size_t at) { out.AppEnumerated(listed[at]); });
    }
    default:
        break;
    }
    switch (object.type) {
    case object_type::kDevice:
        return ReadDevice(device, propertyId, index, out, error);
    case object_type::kNotificationClass:
        return ReadClass(device, propertyId, index, out, error);
    default:
        // Both Life Safety types are read here, a point or the zone.
        return ReadSafety(device, object, propertyId, index, out, error);
    }
}

void WriteCovValues(const DeviceAt &device, ObjectId object, Writer &out) {
    static constexpr uint32_t kReported[] = {kPresentValue, kStatusFlags, kTrackingValue, kReliability,
                                             kDescription};
    for (uint32_t id : kReported) {
        // A Device reports only one value, its System_Status, which stands in the place of present
        // value.
        if (object.type == object_type::kDevice && id != kReported[0])
            continue;
        BacnetError error;
        Writer value;
        const uint32_t asked = object.type == object_type::kDevice ? kSystemStatus : id;
        // A property the object cannot answer, such as Restored on the zone, is skipped rather
        // than failing the notification.
        if (!ReadPropertyValue(device, object, asked, kNoIndex, value, error))
            continue;
        // Each value is the property identifier in context tag 0, then the encoded value between
        // opening and closing tag 2.
        out.ContextEnumerated(0, asked);
        out.Opening(2);
        out.Raw(value.bytes().data(), value.bytes().size());
        out.Closing(2);
    }
}

void WriteDateTime(Writer &out, const DateTime &time) {
    if (!time.known) {
        // An unknown time is written with every field 255; the year is passed as 1900 + 255
        // because AppDate is given a full year here, as with time.year below.
        out.AppDate(1900 + 255, 255, 255, 255);
        out.AppTime(255, 255, 255, 255);
        return;
    }
    out.AppDate(time.year, time.month, time.day, time.weekday);
    WriteTimeOfDay(out, time);
}

void WriteTimeStamp(Writer &out, const DateTime &time) {
    // Context tag 2 wraps the time stamp's date-time form.
    out.Opening(2);
    WriteDateTime(out, time);
    out.Closing(2);
}

void WriteDestination(Writer &out, const Recipient &recipient) {
    std::vector<bool> days(7);
    for (int day = 0; day < 7; ++day)
        days[static_cast<std::size_t>(day)] = (recipient.validDays & (1u << day)) != 0;
    out.AppBitString(days);
    WriteTimeOfDay(out, recipient.from);
    WriteTimeOfDay(out, recipient.to);
    // A recipient is either a device instance in context tag 0, or a network number and MAC
    // address between tags 1.
    if (recipient.byDevice)
        out.ContextObjectId(0, {object_type::kDevice, recipient.device});
    else {
        out.Opening(1);
        out.AppUnsigned(recipient.network);
        out.AppOctetString(recipient.address.octets.data(), recipient.address.length);
        out.Closing(1);
    }
    out.AppUnsigned(recipient.process);
    out.AppBoolean(recipient.confirmed);
    out.AppBitString(Transitions(recipient.transitions));
}

} // namespace kelhost::bacnet
