// The gateway on BACnet/IP, without its socket: datagrams in, datagrams out. It is the
// gateway's own device and a router to the panels' virtual network, on which each panel is a
// device; it answers the services the conformance statement lists, keeps BMSs' COV
// subscriptions, and notifies the recipients of each panel's Notification Class of events. A
// command a BMS asks for (AcknowledgeAlarm, LifeSafetyOperation) goes through `command`, which
// obeys the site's file.
//
// One thread runs it all; nothing here blocks but `command`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelhost/bacnet/bacnet_objects.h"
#include "kelhost/bacnet/bacnet_peer.h"
#include "kelhost/bacnet/bacnet_properties.h"
#include "kelhost/bacnet/bacnet_subscriptions.h"
#include "kelhost/bacnet/bacnet_transactions.h"

namespace kelhost::bacnet {

// What became of a command a BMS asked for.
struct CommandOutcome {
    enum class Kind { Done, Refused, Failed, Busy };
    Kind kind = Kind::Refused;
};
// Sends the panel command named ("acknowledge", "silence", "reset") to the panel named, for
// `source` ("bacnet 10.0.0.5:47808").
using CommandHook = std::function<CommandOutcome(const std::string &panel, const std::string &command,
                                                 const std::string &source)>;

class BacnetApplication {
  public:
    BacnetApplication(BacnetObjects objects, CommandHook command, std::function<void(const std::string &)> print);

    // serve starts: every device says I-Am, and the gateway registers with its BBMD.
    void Start(Clock::time_point now, std::vector<Outgoing> &out);
    // A datagram from B/IP address `from`.
    void Receive(const MacAddress &from, const uint8_t *data, std::size_t size, Clock::time_point now,
                 std::vector<Outgoing> &out);
    // A round of looks (made at `time`, UTC): the objects follow, subscribers and recipients
    // hear what changed.
    void Apply(const std::vector<PanelLook> &looks, const std::string &time, Clock::time_point now,
               std::vector<Outgoing> &out);
    // The panels as a reloaded site's file lists them.
    // Segmented answers still being sent end: they name their device by its place in the list.
    void SetPanels(const std::vector<std::pair<std::string, BacnetPanel>> &panels) {
        objects_.SetPanels(panels);
        transactions_.EndSegmented();
    }
    // Retries, lifetimes and the BBMD's registration, when their time comes.
    void Tick(Clock::time_point now, std::vector<Outgoing> &out);
    Clock::time_point NextDeadline() const;

    const BacnetObjects &objects() const { return objects_; }
    const Subscriptions &subscriptions() const { return subscriptions_; }
    const Transactions &transactions() const { return transactions_; }

  private:
    // What a confirmed request is answered with.
    struct Answer {
        enum class Kind { SimpleAck, ComplexAck, Error, Reject, Abort, None } kind = Kind::None;
        std::vector<uint8_t> data; // ComplexAck's service data
        BacnetError error;
        uint8_t reason = 0; // Reject's or Abort's
        static Answer Simple() { return {Kind::SimpleAck, {}, {}, 0}; }
        static Answer Complex(std::vector<uint8_t> data) { return {Kind::ComplexAck, std::move(data), {}, 0}; }
        static Answer Failure(ErrorClass errorClass, uint16_t code) { return {Kind::Error, {}, {errorClass, code}, 0}; }
        static Answer Rejected(uint8_t reason) { return {Kind::Reject, {}, {}, reason}; }
        static Answer Aborted(uint8_t reason) { return {Kind::Abort, {}, {}, reason}; }
    };
    struct Request {
        const Peer &peer;
        int panel; // the device asked: -1 the gateway's
        const Apdu &apdu;
        Clock::time_point now;
    };

    DeviceAt Device(int panel) const;
    uint32_t DeviceInstance(int panel) const;
    Outgoing Frame(const Peer &peer, int panel, const std::vector<uint8_t> &apdu, bool expectingReply) const;
    void Broadcast(int panel, const std::vector<uint8_t> &apdu, std::vector<Outgoing> &out) const;
    void Unconfirmed(const Peer &peer, int panel, uint8_t service, const std::vector<uint8_t> &data, bool broadcast,
                     std::vector<Outgoing> &out) const;
    void Reply(const Request &request, const Answer &answer, std::vector<Outgoing> &out);
    void NetworkMessage(const Peer &peer, const Npdu &npdu, bool broadcast, std::vector<Outgoing> &out);
    // `toMany`: sent to more than one device (no confirmed service then); `broadcast`: as a
    // B/IP broadcast (an unconfirmed answer is broadcast too, else sent to the one who asked).
    void Handle(const Peer &peer, int panel, const Apdu &apdu, bool toMany, bool broadcast, Clock::time_point now,
                std::vector<Outgoing> &out);
    void HandleUnconfirmed(const Peer &peer, int panel, const Apdu &apdu, bool broadcast, std::vector<Outgoing> &out);
    Answer Confirmed(const Request &request, std::vector<Outgoing> &out);
    void IAm(const Peer &peer, int panel, bool broadcast, std::vector<Outgoing> &out) const;
    void BindRecipients(std::vector<Outgoing> &out);

    // Reading and writing properties (bacnet_read_services.cpp).
    Answer ReadProperty(const Request &request);
    Answer ReadPropertyMultiple(const Request &request);
    Answer WriteProperty(const Request &request);
    void WhoHas(const Peer &peer, int panel, Reader &reader, bool broadcast, std::vector<Outgoing> &out) const;

    // COV (bacnet_cov_services.cpp).
    Answer SubscribeCov(const Request &request, bool byProperty, std::vector<Outgoing> &out);
    void NotifyCov(int panel, Subscription &subscription, bool always, Clock::time_point now,
                   std::vector<Outgoing> &out);

    // Events and the panel's commands (bacnet_event_services.cpp).
    void NotifyEvent(int panel, const ObjectChange &change, Clock::time_point now, std::vector<Outgoing> &out);
    void NotifyAck(int panel, ObjectId object, Transition transition, EventState state, const DateTime &time,
                   Clock::time_point now, std::vector<Outgoing> &out);
    void SendEvent(int panel, const Recipient &recipient, const std::vector<uint8_t> &data, Clock::time_point now,
                   std::vector<Outgoing> &out);
    Answer AcknowledgeAlarm(const Request &request, std::vector<Outgoing> &out);
    Answer LifeSafetyOperation(const Request &request);
    Answer GetEventInformation(const Request &request);
    Answer GetAlarmSummary(const Request &request);
    Answer PanelCommand(int panel, const std::string &command, const Peer &peer, const std::string &who);

    BacnetObjects objects_;
    CommandHook command_;
    std::function<void(const std::string &)> print_;
    MacAddress broadcast_;
    MacAddress bbmd_; // length 0: none
    Subscriptions subscriptions_;
    Transactions transactions_;
    // Devices named as recipients, as their I-Am said where they are.
    std::map<uint32_t, Peer> bindings_;
    Clock::time_point nextRegistration_ = Clock::time_point::max();
    Clock::time_point nextBinding_ = Clock::time_point::max();
    bool registrationRefused_ = false;
};

} // namespace kelhost::bacnet
