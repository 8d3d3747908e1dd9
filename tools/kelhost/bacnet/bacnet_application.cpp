/*
 * Runs a BACnet/IP gateway that shows one device of its own (panel -1) and one device per panel.
 * Receive peels BVLC, NPDU and APDU layers, picks the devices a message is for and hands each to
 * Handle; confirmed requests go through Confirmed and Reply, and Frame addresses every unicast
 * answer. Answers too big for one APDU go to transactions_, which frames its segments through the
 * same Frame. Tick drives the timers (transactions, subscription expiry, foreign-device
 * registration, Who-Is binding) and NextDeadline tells the caller when to call it next. Apply
 * turns panel changes into COV and event notifications; every method appends datagrams to `out`
 * and sends nothing itself.
 */
#include "kelhost/bacnet/bacnet_application.h"

#include <arpa/inet.h>

#include <algorithm>

namespace kelhost::bacnet {
namespace {

// A destination network of 0xFFFF in an NPDU addresses every network.
constexpr uint16_t kEveryNetwork = 0xFFFF;
constexpr uint16_t kMaxApdu = 1476;

// An empty or unparsable address gives a default MacAddress; callers test its length against 0 to
// tell whether a broadcast address or BBMD is configured.
MacAddress AddressOf(const std::string &ip, int port) {
    in_addr address{};
    if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &address) != 1)
        return {};
    return BipAddress(address.s_addr, static_cast<uint16_t>(port));
}

// BVLC-Result's NAK for each BBMD function a foreign device or a plain node does not perform.
uint16_t NakFor(Bvlc function) {
    // Functions with no NAK here give 0, and Receive then drops the frame without answering.
    switch (function) {
    case Bvlc::WriteBroadcastDistributionTable:
        return 0x0010;
    case Bvlc::ReadBroadcastDistributionTable:
        return 0x0020;
    case Bvlc::RegisterForeignDevice:
        return 0x0030;
    case Bvlc::ReadForeignDeviceTable:
        return 0x0040;
    case Bvlc::DeleteForeignDeviceTableEntry:
        return 0x0050;
    case Bvlc::DistributeBroadcastToNetwork:
        return 0x0060;
    default:
        return 0;
    }
}

// Six bytes: BVLC type, function, length 6 as two bytes, then the value high byte first; a
// registration with a 600 s time to live ends 0x02, 0x58.
std::vector<uint8_t> BvlcOf(Bvlc function, uint16_t value) {
    return {kBvlcType, static_cast<uint8_t>(function), 0, 6, static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

} // namespace

// The transaction layer gets Frame as its callback, so retries and segments carry the same NPDU
// addressing as direct replies.
BacnetApplication::BacnetApplication(BacnetObjects objects, CommandHook command,
                                     std::function<void(const std::string &)> print)
    : objects_(std::move(objects)), command_(std::move(command)), print_(std::move(print)),
      transactions_([this](const Peer &peer, int panel, const std::vector<uint8_t> &apdu, bool expectingReply) {
          return Frame(peer, panel, apdu, expectingReply);
      }) {
    const BacnetSettings &settings = objects_.settings();
    broadcast_ = AddressOf(settings.broadcast, settings.port);
    bbmd_ = AddressOf(settings.bbmdAddress, settings.bbmdPort);
}

// The device's view also carries how many COV subscriptions are held on its instance.
DeviceAt BacnetApplication::Device(int panel) const {
    return {objects_, panel, subscriptions_.CountOn(DeviceInstance(panel))};
}

// `panel` must be -1 or an index into panels(); -1 is the gateway's own device instance from the
// settings.
uint32_t BacnetApplication::DeviceInstance(int panel) const {
    return panel < 0 ? static_cast<uint32_t>(objects_.settings().deviceInstance)
                     : objects_.panels()[static_cast<std::size_t>(panel)].instance;
}

Outgoing BacnetApplication::Frame(const Peer &peer, int panel, const std::vector<uint8_t> &apdu,
                                  bool expectingReply) const {
    Npdu npdu;
    npdu.expectingReply = expectingReply;
    // Only a panel device names a source: its MAC on the gateway's network, so a router can reach
    // it again; the gateway's own device sends none.
    if (panel >= 0 && static_cast<std::size_t>(panel) < objects_.panels().size()) {
        npdu.hasSource = true;
        npdu.sourceNetwork = static_cast<uint16_t>(objects_.settings().network);
        npdu.source = objects_.panels()[static_cast<std::size_t>(panel)].mac;
    }
    // A peer behind a router (its request carried a source) is addressed back through that network
    // with a full hop count.
    if (peer.remote) {
        npdu.hasDestination = true;
        npdu.destinationNetwork = peer.network;
        npdu.destination = peer.address;
        npdu.hopCount = 255;
    }
    return {peer.bip, EncodeDatagram(Bvlc::OriginalUnicastNpdu, npdu, apdu)};
}

// Up to two copies: one to the local broadcast address and, for a foreign device, one the BBMD
// spreads; with neither configured nothing goes out.
void BacnetApplication::Broadcast(int panel, const std::vector<uint8_t> &apdu, std::vector<Outgoing> &out) const {
    Npdu npdu;
    if (panel >= 0) {
        npdu.hasSource = true;
        npdu.sourceNetwork = static_cast<uint16_t>(objects_.settings().network);
        npdu.source = objects_.panels()[static_cast<std::size_t>(panel)].mac;
    }
    if (broadcast_.length != 0)
        out.push_back({broadcast_, EncodeDatagram(Bvlc::OriginalBroadcastNpdu, npdu, apdu)});
    // A foreign device's broadcasts reach the BBMD's networks through it.
    if (bbmd_.length != 0)
        out.push_back({bbmd_, EncodeDatagram(Bvlc::DistributeBroadcastToNetwork, npdu, apdu)});
}

void BacnetApplication::Unconfirmed(const Peer &peer, int panel, uint8_t service, const std::vector<uint8_t> &data,
                                    bool broadcast, std::vector<Outgoing> &out) const {
    // 0x10 is the Unconfirmed-Request PDU type, followed by the service choice and its data.
    std::vector<uint8_t> apdu{0x10, service};
    apdu.insert(apdu.end(), data.begin(), data.end());
    if (broadcast)
        Broadcast(panel, apdu, out);
    else
        out.push_back(Frame(peer, panel, apdu, false));
}

// I-Am announces the device, the largest APDU it takes, that it segments only what it transmits,
// and vendor 0.
void BacnetApplication::IAm(const Peer &peer, int panel, bool broadcast, std::vector<Outgoing> &out) const {
    Writer data;
    data.AppObjectId({object_type::kDevice, DeviceInstance(panel)});
    data.AppUnsigned(kMaxApdu);
    data.AppEnumerated(kSegmentedTransmit);
    data.AppUnsigned(0); // vendor
    Unconfirmed(peer, panel, unconfirmed::kIAm, data.bytes(), broadcast, out);
}

// The gateway's device, then each panel, announce themselves; with a BBMD the registration is due
// now, so the Tick below sends it at once.
void BacnetApplication::Start(Clock::time_point now, std::vector<Outgoing> &out) {
    IAm({}, -1, true, out);
    for (std::size_t panel = 0; panel < objects_.panels().size(); ++panel)
        IAm({}, static_cast<int>(panel), true, out);
    if (bbmd_.length != 0)
        nextRegistration_ = now;
    Tick(now, out);
}

void BacnetApplication::Tick(Clock::time_point now, std::vector<Outgoing> &out) {
    transactions_.Tick(now, out);
    subscriptions_.Expire(now);
    if (now >= nextRegistration_) {
        const int ttl = objects_.settings().bbmdTtlSeconds;
        out.push_back({bbmd_, BvlcOf(Bvlc::RegisterForeignDevice, static_cast<uint16_t>(ttl))});
        // Renewed at half its time to live: a lost registration has another chance before it lapses.
        nextRegistration_ = now + std::chrono::seconds(ttl / 2);
    }
    // Unbound recipients are looked for again once a minute.
    if (now >= nextBinding_) {
        BindRecipients(out);
        nextBinding_ = now + std::chrono::minutes(1);
    }
}

// The earliest of the four deadlines; calling Tick before it does nothing new.
Clock::time_point BacnetApplication::NextDeadline() const {
    return std::min({transactions_.NextDeadline(), subscriptions_.NextDeadline(), nextRegistration_, nextBinding_});
}

// Recipients named by device instance are found with Who-Is; their I-Am binds them.
void BacnetApplication::BindRecipients(std::vector<Outgoing> &out) {
    // A device named by several recipients gets one Who-Is per recipient until its I-Am binds it.
    for (const PanelDevice &panel : objects_.panels())
        for (const Recipient &recipient : panel.recipients) {
            if (!recipient.byDevice || bindings_.count(recipient.device) != 0)
                continue;
            Writer data;
            // Low and high limits both set to the instance, so only that device answers.
            data.ContextUnsigned(0, recipient.device);
            data.ContextUnsigned(1, recipient.device);
            Unconfirmed({}, -1, unconfirmed::kWhoIs, data.bytes(), true, out);
        }
}

void BacnetApplication::Receive(const MacAddress &from, const uint8_t *data, std::size_t size, Clock::time_point now,
                                std::vector<Outgoing> &out) {
    BvlcFrame frame;
    if (!DecodeBvlc(data, size, frame))
        return;
    MacAddress origin = from;
    switch (frame.function) {
    case Bvlc::Result:
        // A non-zero result from the BBMD is a NAK; it is printed once, and a later zero result
        // clears the flag so a new refusal is printed again.
        if (from == bbmd_ && frame.value != 0 && !registrationRefused_) {
            registrationRefused_ = true;
            print_("bacnet: the BBMD " + objects_.settings().bbmd + " refused the registration as a foreign device");
        } else if (from == bbmd_ && frame.value == 0)
            registrationRefused_ = false;
        return;
    case Bvlc::ForwardedNpdu:
        // Replies to a forwarded message go to the node the BBMD names, not to the BBMD.
        origin = frame.forwardedFrom;
        break;
    case Bvlc::OriginalUnicastNpdu:
    case Bvlc::OriginalBroadcastNpdu:
        break;
    // Any other BVLC function is answered with its NAK when it has one, otherwise dropped.
    default:
        if (const uint16_t nak = NakFor(frame.function); nak != 0)
            out.push_back({from, BvlcOf(Bvlc::Result, nak)});
        return;
    }
    // Forwarded NPDUs count as broadcasts too, so no reject is sent for them below.
    const bool broadcast = frame.function != Bvlc::OriginalUnicastNpdu;
    Npdu npdu;
    if (!DecodeNpdu(frame.npdu, frame.npduSize, npdu))
        return;
    Peer peer{origin, npdu.hasSource, npdu.sourceNetwork, npdu.source};
    if (npdu.networkMessage) {
        NetworkMessage(peer, npdu, broadcast, out);
        return;
    }
    std::vector<int> targets;
    bool toMany = broadcast;
    const auto network = static_cast<uint16_t>(objects_.settings().network);
    // No destination: the gateway's device. Network 0xFFFF: the gateway's device, plus every panel
    // when the MAC is empty. The gateway's network: every panel for an empty MAC, or the one panel
    // with that MAC, or nothing.
    if (!npdu.hasDestination) {
        targets.push_back(-1);
    } else if (npdu.destinationNetwork == kEveryNetwork || npdu.destinationNetwork == network) {
        if (npdu.destinationNetwork == kEveryNetwork)
            targets.push_back(-1);
        // An empty destination MAC is a broadcast on that network, so confirmed requests sent this
        // way get no answer.
        if (npdu.destination.length == 0) {
            toMany = true;
            for (std::size_t panel = 0; panel < objects_.panels().size(); ++panel)
                targets.push_back(static_cast<int>(panel));
        } else if (npdu.destinationNetwork == network) {
            const int panel = objects_.PanelOfMac(npdu.destination);
            if (panel < 0)
                return;
            targets.push_back(panel);
        }
    } else {
        // Not a router to that network: said once, to the one who asked, never to a broadcast.
        if (!broadcast) {
            // The reject body is a reason byte of 1 and the asked network, high byte first, sent
            // back to the asker's own network when it is remote.
            Npdu reject;
            reject.networkMessage = true;
            reject.messageType = network_message::kRejectMessageToNetwork;
            if (peer.remote) {
                reject.hasDestination = true;
                reject.destinationNetwork = peer.network;
                reject.destination = peer.address;
                reject.hopCount = 255;
            }
            const std::vector<uint8_t> body{1, static_cast<uint8_t>(npdu.destinationNetwork >> 8),
                                            static_cast<uint8_t>(npdu.destinationNetwork)};
            out.push_back({peer.bip, EncodeDatagram(Bvlc::OriginalUnicastNpdu, reject, body)});
        }
        return;
    }
    Apdu apdu;
    if (!DecodeApdu(npdu.payload, npdu.payloadSize, apdu))
        return;
    // Each target device handles the same APDU on its own and may add its own answer.
    for (int panel : targets)
        Handle(peer, panel, apdu, toMany, broadcast, now, out);
}

void BacnetApplication::NetworkMessage(const Peer &peer, const Npdu &npdu, bool broadcast,
                                       std::vector<Outgoing> &out) {
    // Only Who-Is-Router-To-Network is answered: with no payload it asks about any network, with
    // two bytes it must name the gateway's network.
    if (npdu.messageType != network_message::kWhoIsRouterToNetwork)
        return;
    const auto network = static_cast<uint16_t>(objects_.settings().network);
    if (npdu.payloadSize != 0) {
        if (npdu.payloadSize != 2 || (npdu.payload[0] << 8 | npdu.payload[1]) != network)
            return;
    }
    Npdu answer;
    answer.networkMessage = true;
    answer.messageType = network_message::kIAmRouterToNetwork;
    const std::vector<uint8_t> body{static_cast<uint8_t>(network >> 8), static_cast<uint8_t>(network)};
    // A broadcast question gets a broadcast answer through both broadcast paths; a unicast one
    // gets a unicast answer.
    if (broadcast) {
        if (broadcast_.length != 0)
            out.push_back({broadcast_, EncodeDatagram(Bvlc::OriginalBroadcastNpdu, answer, body)});
        if (bbmd_.length != 0)
            out.push_back({bbmd_, EncodeDatagram(Bvlc::DistributeBroadcastToNetwork, answer, body)});
    } else
        out.push_back({peer.bip, EncodeDatagram(Bvlc::OriginalUnicastNpdu, answer, body)});
}

void BacnetApplication::Handle(const Peer &peer, int panel, const Apdu &apdu, bool toMany, bool broadcast,
                               Clock::time_point now, std::vector<Outgoing> &out) {
    switch (apdu.type) {
    case PduType::ConfirmedRequest: {
        // A confirmed request sent to many devices is never answered, nor is one whose invoke id
        // is still being answered in segments to that peer.
        if (toMany || transactions_.Segmenting(peer, apdu.invokeId))
            return;
        const Request request{peer, panel, apdu, now};
        // Requests are short: one that comes in segments is not taken.
        const Answer answer = apdu.segmented ? Answer::Aborted(abort_reason::kSegmentationNotSupported)
                                             : Confirmed(request, out);
        Reply(request, answer, out);
        return;
    }
    case PduType::UnconfirmedRequest:
        HandleUnconfirmed(peer, panel, apdu, broadcast, out);
        return;
    case PduType::SegmentAck:
        // A peer acknowledging segments of a reply drives the next segments or a resend.
        transactions_.SegmentAcked(peer, apdu.invokeId, apdu.sequenceNumber, apdu.negative, now, out);
        return;
    default:
        // An answer to a notification this gateway sent.
        transactions_.Answered(peer, apdu.invokeId);
        return;
    }
}

void BacnetApplication::HandleUnconfirmed(const Peer &peer, int panel, const Apdu &apdu, bool broadcast,
                                          std::vector<Outgoing> &out) {
    Reader reader(apdu.data, apdu.dataSize);
    switch (apdu.service) {
    case unconfirmed::kWhoIs: {
        // Who-Is without limits covers every instance; with limits both must be present, low no
        // greater than high, and nothing may follow.
        uint32_t low = 0, high = kMostInstance;
        if (!reader.atEnd() && (!reader.ContextUnsigned(0, low) || !reader.ContextUnsigned(1, high)))
            return;
        if (!reader.atEnd() || low > high)
            return;
        const uint32_t instance = DeviceInstance(panel);
        if (instance >= low && instance <= high)
            IAm(peer, panel, broadcast, out);
        return;
    }
    case unconfirmed::kWhoHas:
        WhoHas(peer, panel, reader, broadcast, out);
        return;
    case unconfirmed::kIAm: {
        ObjectId device;
        // Only I-Am reaching the gateway's own device from a local node binds; a later I-Am for
        // the same instance replaces the earlier address.
        if (panel != -1 || peer.remote || !reader.AppObjectId(device) || device.type != object_type::kDevice)
            return;
        for (const PanelDevice &each : objects_.panels())
            for (const Recipient &recipient : each.recipients)
                if (recipient.byDevice && recipient.device == device.instance)
                    bindings_[device.instance] = peer;
        return;
    }
    default:
        return; // nothing else unconfirmed asks anything of a gateway
    }
}

BacnetApplication::Answer BacnetApplication::Confirmed(const Request &request, std::vector<Outgoing> &out) {
    switch (request.apdu.service) {
    case confirmed::kReadProperty:
        return ReadProperty(request);
    case confirmed::kReadPropertyMultiple:
        return ReadPropertyMultiple(request);
    case confirmed::kWriteProperty:
        return WriteProperty(request);
    case confirmed::kSubscribeCov:
        return SubscribeCov(request, false, out);
    case confirmed::kSubscribeCovProperty:
        return SubscribeCov(request, true, out);
    case confirmed::kAcknowledgeAlarm:
        return AcknowledgeAlarm(request, out);
    case confirmed::kLifeSafetyOperation:
        return LifeSafetyOperation(request);
    case confirmed::kGetEventInformation:
        return GetEventInformation(request);
    case confirmed::kGetAlarmSummary:
        return GetAlarmSummary(request);
    default:
        // Any other confirmed service is rejected as unrecognized.
        return Answer::Rejected(reject_reason::kUnrecognizedService);
    }
}

void BacnetApplication::Reply(const Request &request, const Answer &answer, std::vector<Outgoing> &out) {
    const Apdu &apdu = request.apdu;
    std::vector<uint8_t> bytes;
    switch (answer.kind) {
    case Answer::Kind::None:
        return;
    case Answer::Kind::SimpleAck:
        // The first byte is the PDU type: 0x20 simple ack, 0x30 complex ack, 0x50 error, 0x60
        // reject, 0x71 abort sent by a server.
        bytes = {0x20, apdu.invokeId, apdu.service};
        break;
    case Answer::Kind::ComplexAck: {
        // A limit of 0 is taken as 50 octets and none goes above 1476; the answer plus its 3
        // header bytes must fit, so 500 bytes under a 480 limit need segments.
        std::size_t most = MaxApduOctets(apdu.maxApdu);
        most = std::min<std::size_t>(most == 0 ? 50 : most, kMaxApdu);
        if (answer.data.size() + 3 > most) {
            uint8_t reason = abort_reason::kSegmentationNotSupported;
            if (apdu.segmentedResponseAccepted &&
                transactions_.Segmented(request.peer, request.panel, apdu.invokeId, apdu.service, answer.data, most,
                                        apdu.maxSegments, request.now, out, reason))
                return;
            // The abort reason may have been changed by the transaction layer when it could not
            // segment.
            bytes = {0x71, apdu.invokeId, reason};
            break;
        }
        bytes = {0x30, apdu.invokeId, apdu.service};
        bytes.insert(bytes.end(), answer.data.begin(), answer.data.end());
        break;
    }
    case Answer::Kind::Error: {
        Writer error;
        // Error class and code, each application-tagged as enumerated.
        error.AppEnumerated(static_cast<uint32_t>(answer.error.errorClass));
        error.AppEnumerated(answer.error.code);
        bytes = {0x50, apdu.invokeId, apdu.service};
        bytes.insert(bytes.end(), error.bytes().begin(), error.bytes().end());
        break;
    }
    case Answer::Kind::Reject:
        bytes = {0x60, apdu.invokeId, answer.reason};
        break;
    case Answer::Kind::Abort:
        bytes = {0x71, apdu.invokeId, answer.reason};
        break;
    }
    // An answer never expects a reply.
    out.push_back(Frame(request.peer, request.panel, bytes, false));
}

// Changes from all looks are gathered first, then each change notifies every COV subscriber to
// that object and, when it is an event, the event recipients.
void BacnetApplication::Apply(const std::vector<PanelLook> &looks, const std::string &time, Clock::time_point now,
                              std::vector<Outgoing> &out) {
    std::vector<ObjectChange> changes;
    for (const PanelLook &look : looks)
        objects_.Apply(look, time, changes);
    for (const ObjectChange &change : changes) {
        const int panel = static_cast<int>(change.panel);
        if (std::vector<Subscription> *on = subscriptions_.On(DeviceInstance(panel), change.object))
            for (Subscription &subscription : *on)
                NotifyCov(panel, subscription, false, now, out);
        if (change.event)
            NotifyEvent(panel, change, now, out);
    }
}

} // namespace kelhost::bacnet
