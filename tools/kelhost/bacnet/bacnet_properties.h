// Reading the properties of the site's BACnet objects: which each object type has (for ALL,
// REQUIRED and OPTIONAL and its Property_List) and each one's value in the tagged encoding.
#pragma once

#include <cstdint>
#include <vector>

#include "kelhost/bacnet/bacnet_objects.h"
#include "kelhost/bacnet/bacnet_tags.h"

namespace kelhost::bacnet {

// A property read's error: its class and code.
struct BacnetError {
    ErrorClass errorClass = ErrorClass::Services;
    uint16_t code = error_code::kOther;
};

// The device a request reaches: the gateway's own (panel -1) or a panel's.
struct DeviceAt {
    const BacnetObjects &objects;
    int panel = -1;
    std::size_t covSubscriptions = 0; // for Active_COV_Subscriptions: how many this device has
};

constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

// The properties an object of that type has: every one (ALL), the standard's required ones
// (REQUIRED) or the rest (OPTIONAL); empty for any other selector or type.
std::vector<uint32_t> PropertiesOf(uint16_t type, uint32_t which);

// Whether the device has that object (the Device's own identifier included).
bool HasObject(const DeviceAt &device, ObjectId object);

// Appends the property's value (its element `index`, or the whole of it for kNoIndex); false
// with `error` set for an unknown object or property, or an index where none is allowed.
bool ReadPropertyValue(const DeviceAt &device, ObjectId object, uint32_t propertyId, uint32_t index, Writer &out,
                       BacnetError &error);

// The name a BMS sees for the object (its Object_Name).
std::string ObjectName(const DeviceAt &device, ObjectId object);

// The values a COV notification for the object reports, as the list of BACnetPropertyValue
// (tag [4] of the notification's data, without its own opening and closing).
void WriteCovValues(const DeviceAt &device, ObjectId object, Writer &out);
// A Date and Time, application tagged.
void WriteDateTime(Writer &out, const DateTime &time);
// A BACnetTimeStamp as its date-time choice.
void WriteTimeStamp(Writer &out, const DateTime &time);
// A BACnetRecipient, BACnetDestination's fourth field.
void WriteDestination(Writer &out, const Recipient &recipient);

} // namespace kelhost::bacnet
