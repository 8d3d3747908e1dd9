// The site as BACnet objects: the gateway's Device, and for each panel a Device of its own on
// the virtual network with a Life Safety Point per point and per trouble entry, a Life Safety
// Zone that sums them up and a Notification Class whose recipients a BMS may write. Made and
// changed only from the looks every output receives; it reads no driver and sends nothing.
//
// A point's present value latches what the panel reported (alarm, pre-alarm) until the panel's
// reset, as a fire alarm panel's own display does; its tracking value follows the word live.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelhost/bacnet/bacnet_codes.h"
#include "kelhost/bacnet/bacnet_frame.h"
#include "kelhost/bacnet/bacnet_settings.h"
#include "kelhost/bacnet/bacnet_tags.h"
#include "kelhost/gateway/panel_look.h"

namespace kelhost::bacnet {

// A moment as BACnet's Date and Time carry it: local time.
struct DateTime {
    bool known = false;
    int year = 0, month = 0, day = 0, weekday = 0; // weekday: 1 Monday to 7 Sunday
    int hour = 0, minute = 0, second = 0, hundredths = 0;
};
// "2026-12-12T16:00:00.123Z" (UTC, the feed's form) as local time; unknown for anything else.
DateTime DateTimeOfUtc(const std::string &utc);
DateTime DateTimeNow();

// A Life Safety Point: a point's word, or a trouble entry's.
struct SafetyPoint {
    uint16_t word = 0;
    LifeSafetyState tracking = LifeSafetyState::Quiet;
    LifeSafetyState present = LifeSafetyState::Quiet;
    uint8_t latched = 0; // 2 alarm, 1 pre-alarm, 0 none: held until the panel's reset
    std::string label;   // the label of the panel's last record for it
    bool restored = false;
    EventState eventState = EventState::Normal;
    std::array<bool, 3> acked{true, true, true};
    std::array<DateTime, 3> stamps;
};

// A recipient of a Notification Class (BACnetDestination).
struct Recipient {
    uint8_t validDays = 0x7F; // Monday first
    DateTime from;            // time of day only
    DateTime to;
    bool byDevice = false;
    uint32_t device = 0;      // byDevice
    uint16_t network = 0;     // else its address
    MacAddress address;
    uint32_t process = 0;
    bool confirmed = false;
    uint8_t transitions = 0x07; // to-offnormal, to-fault, to-normal
};

struct PanelDevice {
    std::string name;  // the panel's name in the site's file (its port for serve --port)
    uint32_t instance = 0;
    MacAddress mac;    // on the virtual network: the device instance in 3 octets
    std::bitset<KEL_POINT_COUNT> pointsShown;
    std::bitset<KEL_TROUBLE_COUNT> troublesShown;
    bool linkOk = false; // false until the first look with the link up
    bool restoredAny = false; // the last look had restored words
    std::array<SafetyPoint, KEL_POINT_COUNT> points;
    std::array<SafetyPoint, KEL_TROUBLE_COUNT> troubles;
    // The zone: its own event state, acknowledgements and stamps.
    SafetyPoint zone;
    // Notification Class 1.
    std::vector<Recipient> recipients;
    std::array<uint8_t, 3> priority{100, 120, 200};
    uint8_t ackRequired = 0x03; // to-offnormal and to-fault
};

// Instances of a panel device's objects.
constexpr uint32_t kTroubleInstanceBase = 1000; // trouble entry T05 is Life Safety Point 1005
constexpr uint32_t kZoneInstance = 1;
constexpr uint32_t kNotificationClassInstance = 1;
constexpr std::size_t kMostRecipients = 16;

// What a look changed in one object: its COV (a value a subscriber sees), and when its present
// value or event state moved, the event to notify.
struct ObjectChange {
    std::size_t panel = 0;
    ObjectId object;
    bool event = false;
    EventState fromState = EventState::Normal;
    DateTime time;  // the record's own time, or the look's
};

class BacnetObjects {
  public:
    BacnetObjects(const BacnetSettings &settings, std::string siteName);

    // The panels as the site's file lists them now: a panel kept by name keeps its objects'
    // state and recipients.
    void SetPanels(const std::vector<std::pair<std::string, BacnetPanel>> &panels);

    // One look: the objects follow it; what changed is added to `changes`.
    void Apply(const PanelLook &look, const std::string &lookTime, std::vector<ObjectChange> &changes);

    const BacnetSettings &settings() const { return settings_; }
    const std::string &siteName() const { return siteName_; }
    std::vector<PanelDevice> &panels() { return panels_; }
    const std::vector<PanelDevice> &panels() const { return panels_; }
    // The panel whose device instance or virtual MAC that is; -1 for none.
    int PanelOfInstance(uint32_t instance) const;
    int PanelOfMac(const MacAddress &mac) const;
    uint32_t databaseRevision() const { return databaseRevision_; }

    // The Life Safety Point of that instance on a panel (a shown one); null for none.
    SafetyPoint *PointOf(PanelDevice &panel, uint32_t instance) const;
    const SafetyPoint *PointOf(const PanelDevice &panel, uint32_t instance) const;
    // The object's point, zone or null: what intrinsic reporting keeps for it.
    SafetyPoint *Reporter(PanelDevice &panel, ObjectId object) const;
    // The object exists on that panel's device.
    bool Has(const PanelDevice &panel, ObjectId object) const;
    // The objects of a panel device in its Object_List's order.
    std::vector<ObjectId> ObjectList(const PanelDevice &panel) const;
    std::vector<ObjectId> GatewayObjectList() const;

  private:
    void ApplyWord(PanelDevice &panel, std::size_t index, SafetyPoint &point, uint16_t word, const std::string &label,
                   ObjectId id, const DateTime &time, std::vector<ObjectChange> &changes);
    void Unlatch(PanelDevice &panel, std::size_t index, const DateTime &time, std::vector<ObjectChange> &changes);
    void SumZone(PanelDevice &panel, std::size_t index, const DateTime &time, std::vector<ObjectChange> &changes);

    BacnetSettings settings_;
    std::string siteName_;
    std::vector<PanelDevice> panels_;
    uint32_t databaseRevision_ = 1;
};

// A point's state from its word; a trouble entry's (quiet or fault).
LifeSafetyState PointState(uint16_t word);
LifeSafetyState TroubleState(uint16_t word);
// The event state a present value puts its object in.
EventState EventStateOf(LifeSafetyState state);
// The transition (to-offnormal, to-fault, to-normal) that entering `state` is.
Transition TransitionTo(EventState state);
// The status flags' four bits: in-alarm, fault, overridden, out-of-service.
std::vector<bool> StatusFlags(const SafetyPoint &point, bool linkOk);
// "045" or "T05" for a Life Safety Point's instance; "" for any other.
std::string AddressOfInstance(uint32_t instance);
// The Life Safety Point's instance of "045" or "T05"; kMostInstance for any other text.
uint32_t InstanceOfAddress(const std::string &address);

} // namespace kelhost::bacnet
