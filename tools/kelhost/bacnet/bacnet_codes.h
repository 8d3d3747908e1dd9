// The numbers BACnet gives the things this gateway speaks of (ASHRAE 135 clause 21): object
// types, properties, services and the enumerations of life-safety objects, each spelled once.
#pragma once

#include <cstdint>

namespace kelhost::bacnet {

namespace object_type {
// Only four object types are named: the device (the gateway's own and each panel's), the
// Notification Class, and the life-safety points and zones that carry the panels' states.
constexpr uint16_t kDevice = 8;
constexpr uint16_t kNotificationClass = 15;
constexpr uint16_t kLifeSafetyPoint = 21;
constexpr uint16_t kLifeSafetyZone = 22;
} // namespace object_type

namespace property {
// Property identifiers in ascending order of their standard numbers. kAll, kRequired and kOptional
// are not properties of any object but the groups a ReadPropertyMultiple may ask for.
constexpr uint32_t kAckedTransitions = 0;
constexpr uint32_t kAckRequired = 1;
constexpr uint32_t kAll = 8;
constexpr uint32_t kApduSegmentTimeout = 10;
constexpr uint32_t kApduTimeout = 11;
constexpr uint32_t kApplicationSoftwareVersion = 12;
constexpr uint32_t kNotificationClass = 17;
constexpr uint32_t kDescription = 28;
constexpr uint32_t kDeviceAddressBinding = 30;
constexpr uint32_t kEventEnable = 35;
constexpr uint32_t kEventState = 36;
constexpr uint32_t kFaultValues = 39;
constexpr uint32_t kFirmwareRevision = 44;
constexpr uint32_t kMaxApduLengthAccepted = 62;
constexpr uint32_t kModelName = 70;
constexpr uint32_t kNotifyType = 72;
constexpr uint32_t kNumberOfApduRetries = 73;
constexpr uint32_t kObjectIdentifier = 75;
constexpr uint32_t kObjectList = 76;
constexpr uint32_t kObjectName = 77;
constexpr uint32_t kObjectType = 79;
constexpr uint32_t kOptional = 80;
constexpr uint32_t kOutOfService = 81;
constexpr uint32_t kPresentValue = 85;
constexpr uint32_t kPriority = 86;
constexpr uint32_t kProtocolObjectTypesSupported = 96;
constexpr uint32_t kProtocolServicesSupported = 97;
constexpr uint32_t kProtocolVersion = 98;
constexpr uint32_t kRecipientList = 102;
constexpr uint32_t kReliability = 103;
constexpr uint32_t kRequired = 105;
constexpr uint32_t kSegmentationSupported = 107;
constexpr uint32_t kStatusFlags = 111;
constexpr uint32_t kSystemStatus = 112;
constexpr uint32_t kVendorIdentifier = 120;
constexpr uint32_t kVendorName = 121;
constexpr uint32_t kEventTimeStamps = 130;
constexpr uint32_t kProtocolRevision = 139;
constexpr uint32_t kActiveCovSubscriptions = 152;
constexpr uint32_t kDatabaseRevision = 155;
constexpr uint32_t kMaintenanceRequired = 158;
constexpr uint32_t kMemberOf = 159;
constexpr uint32_t kMode = 160;
constexpr uint32_t kOperationExpected = 161;
constexpr uint32_t kSilenced = 163;
constexpr uint32_t kTrackingValue = 164;
constexpr uint32_t kZoneMembers = 165;
constexpr uint32_t kLifeSafetyAlarmValues = 166;
constexpr uint32_t kMaxSegmentsAccepted = 167;
constexpr uint32_t kAcceptedModes = 175;
// The standard leaves identifiers from 512 upward for properties of a vendor's own, which is why
// kRestored starts there.
constexpr uint32_t kPropertyList = 371;
// This gateway's own: true while a word is served as it was before a restart, not yet
// confirmed by the panel.
constexpr uint32_t kRestored = 512;
} // namespace property

namespace confirmed {
// Confirmed service choices: the octet that names the service in a confirmed request, and again in
// its SimpleAck or ComplexAck.
constexpr uint8_t kAcknowledgeAlarm = 0;
constexpr uint8_t kConfirmedCovNotification = 1;
constexpr uint8_t kConfirmedEventNotification = 2;
constexpr uint8_t kGetAlarmSummary = 3;
constexpr uint8_t kSubscribeCov = 5;
constexpr uint8_t kReadProperty = 12;
constexpr uint8_t kReadPropertyMultiple = 14;
constexpr uint8_t kWriteProperty = 15;
constexpr uint8_t kLifeSafetyOperation = 27;
constexpr uint8_t kSubscribeCovProperty = 28;
constexpr uint8_t kGetEventInformation = 29;
} // namespace confirmed

namespace unconfirmed {
// Unconfirmed service choices. These numbers overlap the confirmed ones, so a choice means
// something only together with the PDU type it came in.
constexpr uint8_t kIAm = 0;
constexpr uint8_t kIHave = 1;
constexpr uint8_t kCovNotification = 2;
constexpr uint8_t kEventNotification = 3;
constexpr uint8_t kWhoHas = 7;
constexpr uint8_t kWhoIs = 8;
} // namespace unconfirmed

// Bits of Protocol_Services_Supported that are unconfirmed services.
namespace service_bit {
// Bit positions in the Protocol_Services_Supported bit string. For LifeSafetyOperation,
// SubscribeCOVProperty and GetEventInformation the bit is not the service choice (37 vs 27, 38 vs
// 28, 39 vs 29), so these three get their own entry here.
constexpr int kIAm = 26;
constexpr int kIHave = 27;
constexpr int kUnconfirmedCovNotification = 28;
constexpr int kUnconfirmedEventNotification = 29;
constexpr int kWhoHas = 33;
constexpr int kWhoIs = 34;
constexpr int kLifeSafetyOperation = 37;
constexpr int kSubscribeCovProperty = 38;
constexpr int kGetEventInformation = 39;
// 40 bits fill five octets of the bit string, with no unused bits in the last one.
constexpr int kCount = 40; // as protocol revision 14 lists them
} // namespace service_bit

namespace network_message {
// Message types of network-layer messages, which carry no APDU; the router side answers
// Who-Is-Router-To-Network for the panels' virtual network.
constexpr uint8_t kWhoIsRouterToNetwork = 0x00;
constexpr uint8_t kIAmRouterToNetwork = 0x01;
constexpr uint8_t kRejectMessageToNetwork = 0x03;
} // namespace network_message

// The class half of an Error PDU. It is paired with one of the error_code values below, e.g.
// Object with kUnknownObject.
enum class ErrorClass : uint8_t { Device = 0, Object = 1, Property = 2, Resources = 3, Security = 4, Services = 5 };

namespace error_code {
// Error codes by their standard numbers, not sorted (kDeviceBusy, 3, sits among larger ones). Each
// is sent as an enumerated value after its ErrorClass.
constexpr uint16_t kOther = 0;
constexpr uint16_t kInconsistentParameters = 7;
constexpr uint16_t kInvalidDataType = 9;
constexpr uint16_t kNoSpaceToAddListElement = 19;
constexpr uint16_t kNoSpaceToWriteProperty = 20;
constexpr uint16_t kDeviceBusy = 3;
constexpr uint16_t kInvalidTimeStamp = 14;
constexpr uint16_t kOptionalFunctionalityNotSupported = 45;
constexpr uint16_t kServiceRequestDenied = 29;
constexpr uint16_t kUnknownObject = 31;
constexpr uint16_t kUnknownProperty = 32;
constexpr uint16_t kValueOutOfRange = 37;
constexpr uint16_t kWriteAccessDenied = 40;
constexpr uint16_t kInvalidArrayIndex = 42;
constexpr uint16_t kCovSubscriptionFailed = 43;
constexpr uint16_t kNotCovProperty = 44;
constexpr uint16_t kPropertyIsNotAnArray = 50;
constexpr uint16_t kInvalidEventState = 73;
} // namespace error_code

namespace reject_reason {
// Reasons carried in a Reject PDU, used when a request cannot be parsed: a wrong tag, a missing
// field, leftover bytes, or a value out of range.
constexpr uint8_t kOther = 0;
constexpr uint8_t kInvalidTag = 4;
constexpr uint8_t kMissingRequiredParameter = 5;
constexpr uint8_t kParameterOutOfRange = 6;
constexpr uint8_t kTooManyArguments = 7;
constexpr uint8_t kUnrecognizedService = 9;
} // namespace reject_reason

namespace abort_reason {
// Reasons carried in an Abort PDU, which can end a transaction in either direction.
constexpr uint8_t kOther = 0;
constexpr uint8_t kBufferOverflow = 1;
constexpr uint8_t kSegmentationNotSupported = 4;
constexpr uint8_t kOutOfResources = 9;
constexpr uint8_t kTsmTimeout = 10;
} // namespace abort_reason

// BACnetLifeSafetyState, as far as a fire alarm panel's words reach.
enum class LifeSafetyState : uint8_t { Quiet = 0, PreAlarm = 1, Alarm = 2, Fault = 3, FaultPreAlarm = 4, FaultAlarm = 5 };
namespace life_safety_mode {
// Every life-safety object is reported in mode "on"; the event notifications send this value as
// the mode.
constexpr uint32_t kOn = 1;
} // namespace life_safety_mode
namespace life_safety_operation {
// LifeSafetyOperation's requests. LifeSafetyOperation turns 1 to 3 into the panel's "silence" and
// 4 to 6 into "reset"; 0 is acknowledged without a command, and anything from 7 to 9 is denied.
constexpr uint32_t kNone = 0;
constexpr uint32_t kSilence = 1;
constexpr uint32_t kSilenceAudible = 2;
constexpr uint32_t kSilenceVisual = 3;
constexpr uint32_t kReset = 4;
constexpr uint32_t kResetAlarm = 5;
constexpr uint32_t kResetFault = 6;
constexpr uint32_t kUnsilenceVisual = 9; // the last the standard defines
} // namespace life_safety_operation
// Only the two ends are named: nothing silenced, or all silenced, since a panel silences as a
// whole.
enum class SilencedState : uint8_t { Unsilenced = 0, AllSilenced = 3 };
// Event states up to LifeSafetyAlarm (5). AcknowledgeAlarm rejects any acknowledged state above 5
// as an invalid event state.
enum class EventState : uint8_t { Normal = 0, Fault = 1, Offnormal = 2, LifeSafetyAlarm = 5 };
// A point is either fine or out of touch with its panel; the lost link is the only fault reported
// as a reliability value.
enum class Reliability : uint8_t { NoFaultDetected = 0, CommunicationFailure = 12 };
enum class DeviceStatus : uint8_t { Operational = 0, NonOperational = 4 };
// The only event type notified: every event notification and GetEventInformation entry is
// CHANGE_OF_LIFE_SAFETY.
constexpr uint32_t kEventTypeChangeOfLifeSafety = 8;
// Alarm for state changes, AckNotification for the follow-up sent after an AcknowledgeAlarm
// succeeds; Event is never chosen here.
enum class NotifyType : uint8_t { Alarm = 0, Event = 1, AckNotification = 2 };
// Values of Segmentation_Supported; the gateway answers in segments but takes no segmented
// request.
constexpr uint32_t kSegmentedBoth = 0;
constexpr uint32_t kSegmentedTransmit = 1; // answers in segments; takes no segmented request

// The transitions an event's acknowledgement and time stamps are kept for, in the standard's
// order (to-offnormal, to-fault, to-normal).
enum Transition : unsigned { kToOffnormal = 0, kToFault = 1, kToNormal = 2 };

} // namespace kelhost::bacnet
