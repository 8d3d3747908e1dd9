// A BACnet/IP datagram taken apart and put together: its BVLC header (Annex J), the NPDU's
// network header (clause 6) with its routing addresses, and the APDU's header (clause 20.1) up to
// the service's own data. Decoding checks every length against the datagram before it reads:
// a datagram that is short, says it is longer or shorter than it is, or holds a field the
// standard does not allow, is refused whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelhost::bacnet {

// BVLC functions (Annex J.2).
enum class Bvlc : uint8_t {
    Result = 0x00,
    WriteBroadcastDistributionTable = 0x01,
    ReadBroadcastDistributionTable = 0x02,
    ReadBroadcastDistributionTableAck = 0x03,
    ForwardedNpdu = 0x04,
    RegisterForeignDevice = 0x05,
    ReadForeignDeviceTable = 0x06,
    ReadForeignDeviceTableAck = 0x07,
    DeleteForeignDeviceTableEntry = 0x08,
    DistributeBroadcastToNetwork = 0x09,
    OriginalUnicastNpdu = 0x0A,
    OriginalBroadcastNpdu = 0x0B,
};
constexpr uint8_t kBvlcType = 0x81; // BACnet/IP
constexpr std::size_t kLargestDatagram = 1497; // the largest BACnet/IP NPDU is 1497 bytes

// A network address of a BACnet MAC layer: up to 6 octets (a B/IP address and port is 6).
struct MacAddress {
    uint8_t length = 0;
    std::array<uint8_t, 6> octets{};
    bool operator==(const MacAddress &) const = default;
};

struct BvlcFrame {
    Bvlc function = Bvlc::OriginalUnicastNpdu;
    // ForwardedNpdu: the B/IP address and port the NPDU first came from.
    MacAddress forwardedFrom;
    // RegisterForeignDevice: its time to live in seconds. Result: the result code.
    uint16_t value = 0;
    const uint8_t *npdu = nullptr; // the NPDU, for the functions that carry one
    std::size_t npduSize = 0;
};

// The datagram's BVLC header; false for anything that is not a whole, well-formed one.
bool DecodeBvlc(const uint8_t *datagram, std::size_t size, BvlcFrame &frame);

struct Npdu {
    bool networkMessage = false; // a network layer message (its type in `messageType`)
    bool expectingReply = false;
    uint8_t priority = 0;
    bool hasDestination = false;
    uint16_t destinationNetwork = 0; // 0xFFFF: every network
    MacAddress destination;         // length 0: a broadcast on that network
    uint8_t hopCount = 0;
    bool hasSource = false;
    uint16_t sourceNetwork = 0;
    MacAddress source;
    uint8_t messageType = 0;
    uint16_t vendor = 0; // for a proprietary network message (type 0x80 and up)
    const uint8_t *payload = nullptr; // the APDU, or the network message's own data
    std::size_t payloadSize = 0;
};

// The NPDU's header; false for anything not well-formed (a version other than 1, a source that
// names the global broadcast network or no address, a length past the end).
bool DecodeNpdu(const uint8_t *data, std::size_t size, Npdu &npdu);

// APDU types (the high nibble of its first octet).
enum class PduType : uint8_t {
    ConfirmedRequest = 0,
    UnconfirmedRequest = 1,
    SimpleAck = 2,
    ComplexAck = 3,
    SegmentAck = 4,
    Error = 5,
    Reject = 6,
    Abort = 7,
};

struct Apdu {
    PduType type = PduType::ConfirmedRequest;
    // ConfirmedRequest: its segmentation and what the requester accepts.
    bool segmented = false;
    bool moreFollows = false;
    bool segmentedResponseAccepted = false;
    uint8_t maxSegments = 0;   // the encoded 3 bits (0: unspecified)
    uint8_t maxApdu = 0;       // the encoded 4 bits (5: 1476 octets)
    uint8_t invokeId = 0;
    uint8_t sequenceNumber = 0;    // when segmented
    uint8_t proposedWindowSize = 0; // when segmented
    // SegmentAck: negative, sent by the server; ComplexAck: segmented as above.
    bool negative = false;
    bool server = false;
    uint8_t service = 0; // the service choice; Reject and Abort: the reason
    const uint8_t *data = nullptr; // the service's own data
    std::size_t dataSize = 0;
};

// The APDU's header; false for a type the standard does not have or a header cut short.
bool DecodeApdu(const uint8_t *data, std::size_t size, Apdu &apdu);

// The largest APDU a requester accepts, from its encoded 4 bits (0 to 5); 0 for a code the
// standard reserves.
std::size_t MaxApduOctets(uint8_t code);

// A whole datagram: BVLC `function` (OriginalUnicastNpdu or OriginalBroadcastNpdu) over an NPDU
// with `npdu`'s header fields and `payload`.
std::vector<uint8_t> EncodeDatagram(Bvlc function, const Npdu &npdu, const std::vector<uint8_t> &payload);

} // namespace kelhost::bacnet
