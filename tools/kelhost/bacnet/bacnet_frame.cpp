/*
 * Splits a BACnet/IP datagram into its layers and builds one back. DecodeBvlc checks the BVLC
 * header and returns a pointer to the NPDU inside the caller's buffer. DecodeNpdu reads the
 * network header and points at the APDU, and DecodeApdu reads the APDU header and points at the
 * service data. A caller chains the three over one buffer, which must outlive every pointer they
 * return. Each decoder fills a local copy and assigns its output only on success, so a refused
 * input leaves the caller's struct as it was, and EncodeDatagram writes both headers and the
 * payload, then patches the BVLC length last.
 */
#include "kelhost/bacnet/bacnet_frame.h"

#include "kelhost/bacnet/bacnet_tags.h"

namespace kelhost::bacnet {
namespace {

// Reads a length octet and then that many address octets. A length above the six octets MacAddress
// holds is refused before any octet is read. A length of 0 is accepted and leaves the octets
// untouched.
bool ReadMac(Reader &reader, MacAddress &mac) {
    uint8_t length = 0;
    const uint8_t *octets = nullptr;
    if (!reader.Byte(length) || length > mac.octets.size() || !reader.Bytes(length, octets))
        return false;
    mac.length = length;
    for (uint8_t i = 0; i < length; ++i)
        mac.octets[i] = octets[i];
    return true;
}

} // namespace

bool DecodeBvlc(const uint8_t *datagram, std::size_t size, BvlcFrame &frame) {
    Reader reader(datagram, size);
    uint8_t type = 0, function = 0;
    uint16_t length = 0;
    // The header is type 0x81, a function octet and a 16-bit length that counts the whole
    // datagram, these four octets included.
    if (!reader.Byte(type) || type != kBvlcType || !reader.Byte(function) || !reader.Unsigned16(length))
        return false;
    if (length != size)
        return false; // the header must say what the datagram holds, exactly
    BvlcFrame read;
    // Any octet is cast here; a value outside the enumeration falls to the default case and is
    // refused.
    read.function = static_cast<Bvlc>(function);
    switch (read.function) {
    case Bvlc::Result:
    case Bvlc::RegisterForeignDevice:
        // These two carry exactly one 16-bit value after the header and nothing more.
        if (!reader.Unsigned16(read.value) || !reader.atEnd())
            return false;
        break;
    case Bvlc::ForwardedNpdu: {
        const uint8_t *from = nullptr;
        // A Forwarded-NPDU carries the first sender's 6-octet B/IP address and port ahead of the
        // NPDU, then goes on as the other NPDU-bearing functions do.
        if (!reader.Bytes(6, from))
            return false;
        read.forwardedFrom.length = 6;
        for (int i = 0; i < 6; ++i)
            read.forwardedFrom.octets[static_cast<std::size_t>(i)] = from[i];
        [[fallthrough]];
    }
    case Bvlc::DistributeBroadcastToNetwork:
    case Bvlc::OriginalUnicastNpdu:
    case Bvlc::OriginalBroadcastNpdu:
        if (reader.atEnd())
            return false; // no NPDU
        // npdu points into datagram rather than holding a copy; npduSize is at least 1 here.
        read.npdu = datagram + reader.position();
        read.npduSize = reader.left();
        break;
    case Bvlc::ReadBroadcastDistributionTable:
    case Bvlc::ReadForeignDeviceTable:
        if (!reader.atEnd())
            return false;
        break;
    case Bvlc::WriteBroadcastDistributionTable:
    case Bvlc::ReadBroadcastDistributionTableAck:
    case Bvlc::ReadForeignDeviceTableAck:
    case Bvlc::DeleteForeignDeviceTableEntry:
        break; // a BBMD's business: taken apart no further here
    default:
        return false;
    }
    frame = read;
    return true;
}

bool DecodeNpdu(const uint8_t *data, std::size_t size, Npdu &npdu) {
    Reader reader(data, size);
    uint8_t version = 0, control = 0;
    // Only protocol version 1 is accepted.
    if (!reader.Byte(version) || version != 1 || !reader.Byte(control))
        return false;
    if (control & 0x50)
        return false; // bits 6 and 4 are reserved and shall be 0
    Npdu read;
    read.networkMessage = (control & 0x80) != 0;
    read.hasDestination = (control & 0x20) != 0;
    read.hasSource = (control & 0x08) != 0;
    read.expectingReply = (control & 0x04) != 0;
    // The low two bits of the control octet are the priority.
    read.priority = control & 0x03;
    // The destination fields come first, then the source, then the hop count. A destination MAC of
    // length 0 is allowed here, unlike a source.
    if (read.hasDestination &&
        (!reader.Unsigned16(read.destinationNetwork) || !ReadMac(reader, read.destination)))
        return false;
    if (read.hasSource) {
        // A source names one network and one device: never the global broadcast, never no one.
        if (!reader.Unsigned16(read.sourceNetwork) || read.sourceNetwork == 0xFFFF || read.sourceNetwork == 0 ||
            !ReadMac(reader, read.source) || read.source.length == 0)
            return false;
    }
    // The hop count belongs to the destination but sits after the source fields, so it is read
    // only now.
    if (read.hasDestination && !reader.Byte(read.hopCount))
        return false;
    if (read.networkMessage) {
        if (!reader.Byte(read.messageType))
            return false;
        // Message types 0x80 and up are proprietary and carry a 16-bit vendor ID after the type.
        if (read.messageType >= 0x80 && !reader.Unsigned16(read.vendor))
            return false;
    } else if (reader.atEnd()) {
        return false; // an application message with no APDU
    }
    // For a network message the payload may be empty; for an application message it holds at least
    // one octet.
    read.payload = data + reader.position();
    read.payloadSize = reader.left();
    npdu = read;
    return true;
}

std::size_t MaxApduOctets(uint8_t code) {
    // The index is the encoded code, e.g. code 3 gives 480 octets; codes 6 to 15 give 0, which
    // DecodeApdu refuses.
    static constexpr std::size_t kOctets[] = {50, 128, 206, 480, 1024, 1476};
    return code < 6 ? kOctets[code] : 0;
}

bool DecodeApdu(const uint8_t *data, std::size_t size, Apdu &apdu) {
    Reader reader(data, size);
    uint8_t first = 0;
    if (!reader.Byte(first))
        return false;
    Apdu read;
    // The high nibble picks the type; nibbles 8 to 15 reach the default case and are refused.
    read.type = static_cast<PduType>(first >> 4);
    switch (read.type) {
    case PduType::ConfirmedRequest: {
        read.segmented = (first & 0x08) != 0;
        read.moreFollows = (first & 0x04) != 0;
        read.segmentedResponseAccepted = (first & 0x02) != 0;
        uint8_t sizes = 0;
        if (!reader.Byte(sizes) || !reader.Byte(read.invokeId))
            return false;
        // sizes packs max segments in bits 6 to 4 and max APDU in bits 3 to 0, e.g. 0x75 gives
        // maxSegments 7 and maxApdu 5, which MaxApduOctets turns into 1476.
        read.maxSegments = static_cast<uint8_t>((sizes >> 4) & 0x07);
        read.maxApdu = sizes & 0x0F;
        if (MaxApduOctets(read.maxApdu) == 0)
            return false;
        // A segmented request carries a sequence number and a proposed window size before the
        // service choice; a window size outside 1 to 127 is refused.
        if (read.segmented && (!reader.Byte(read.sequenceNumber) || !reader.Byte(read.proposedWindowSize) ||
                               read.proposedWindowSize == 0 || read.proposedWindowSize > 127))
            return false;
        if (!reader.Byte(read.service))
            return false;
        break;
    }
    case PduType::UnconfirmedRequest:
        if (!reader.Byte(read.service))
            return false;
        break;
    case PduType::SimpleAck:
        if (!reader.Byte(read.invokeId) || !reader.Byte(read.service))
            return false;
        break;
    case PduType::ComplexAck:
        read.segmented = (first & 0x08) != 0;
        read.moreFollows = (first & 0x04) != 0;
        if (!reader.Byte(read.invokeId))
            return false;
        if (read.segmented && (!reader.Byte(read.sequenceNumber) || !reader.Byte(read.proposedWindowSize)))
            return false;
        if (!reader.Byte(read.service))
            return false;
        break;
    case PduType::SegmentAck:
        // A SegmentAck has no service choice, so the APDU must end right after its three octets.
        read.negative = (first & 0x02) != 0;
        read.server = (first & 0x01) != 0;
        if (!reader.Byte(read.invokeId) || !reader.Byte(read.sequenceNumber) || !reader.Byte(read.proposedWindowSize) ||
            !reader.atEnd())
            return false;
        break;
    case PduType::Error:
        if (!reader.Byte(read.invokeId) || !reader.Byte(read.service))
            return false;
        break;
    case PduType::Reject:
    case PduType::Abort:
        // For these two the second octet is the reason, and nothing may follow it.
        read.server = (first & 0x01) != 0;
        if (!reader.Byte(read.invokeId) || !reader.Byte(read.service) || !reader.atEnd())
            return false;
        break;
    default:
        return false;
    }
    // data may be empty, e.g. for a SimpleAck.
    read.data = data + reader.position();
    read.dataSize = reader.left();
    apdu = read;
    return true;
}

std::vector<uint8_t> EncodeDatagram(Bvlc function, const Npdu &npdu, const std::vector<uint8_t> &payload) {
    Writer writer;
    writer.Byte(kBvlcType);
    writer.Byte(static_cast<uint8_t>(function));
    // This placeholder is overwritten once the total size is known.
    writer.Unsigned16(0); // the length, set below
    // NPDU protocol version, the one DecodeNpdu requires.
    writer.Byte(1);
    // Only the low two bits of priority are kept. The control bits set here are the same ones
    // DecodeNpdu reads.
    uint8_t control = npdu.priority & 0x03;
    if (npdu.networkMessage)
        control |= 0x80;
    if (npdu.hasDestination)
        control |= 0x20;
    if (npdu.hasSource)
        control |= 0x08;
    if (npdu.expectingReply)
        control |= 0x04;
    writer.Byte(control);
    if (npdu.hasDestination) {
        writer.Unsigned16(npdu.destinationNetwork);
        // The length octet and then that many octets, so a destination of length 0, a broadcast,
        // writes just the length.
        writer.Byte(npdu.destination.length);
        writer.Raw(npdu.destination.octets.data(), npdu.destination.length);
    }
    if (npdu.hasSource) {
        writer.Unsigned16(npdu.sourceNetwork);
        writer.Byte(npdu.source.length);
        writer.Raw(npdu.source.octets.data(), npdu.source.length);
    }
    if (npdu.hasDestination)
        writer.Byte(npdu.hopCount);
    if (npdu.networkMessage) {
        writer.Byte(npdu.messageType);
        if (npdu.messageType >= 0x80)
            writer.Unsigned16(npdu.vendor);
    }
    writer.Raw(payload.data(), payload.size());
    std::vector<uint8_t> &bytes = writer.bytes();
    // The length counts every octet written, headers included, high byte first. For example, a
    // 20-octet payload with no addresses gives 4 + 2 + 20 = 26, so bytes[2] is 0 and bytes[3] is
    // 26.
    bytes[2] = static_cast<uint8_t>(bytes.size() >> 8);
    bytes[3] = static_cast<uint8_t>(bytes.size());
    // bytes refers into writer, so the move takes its buffer instead of copying it.
    return std::move(bytes);
}

} // namespace kelhost::bacnet
