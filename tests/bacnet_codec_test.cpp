// BACnet/IP's encoding: real frames as BACnet devices send them taken apart, every value put
// together and read back, and a table of malformed datagrams each refused whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelhost/bacnet/bacnet_frame.h"
#include "kelhost/bacnet/bacnet_tags.h"

namespace kelnf::test {
namespace {

using namespace kelhost::bacnet;
using Bytes = std::vector<uint8_t>;

TEST(BacnetCodec, AGlobalWhoIsIsABroadcastToEveryNetworkWithNoRange) {
    // As a BMS sends it: BVLC original broadcast, NPDU to network 0xFFFF with hop count 255,
    // an unconfirmed request, service 8 (Who-Is), no range.
    const Bytes datagram = {0x81, 0x0B, 0x00, 0x0C, 0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};
    BvlcFrame bvlc;
    // Each layer decodes from the pointer and size the layer above produced, so a false return at
    // any layer ends the test there.
    ASSERT_TRUE(DecodeBvlc(datagram.data(), datagram.size(), bvlc));
    EXPECT_EQ(bvlc.function, Bvlc::OriginalBroadcastNpdu);
    Npdu npdu;
    ASSERT_TRUE(DecodeNpdu(bvlc.npdu, bvlc.npduSize, npdu));
    EXPECT_TRUE(npdu.hasDestination);
    EXPECT_EQ(npdu.destinationNetwork, 0xFFFF);
    // A global broadcast carries network 0xFFFF with an empty destination address, so a
    // destination length of 0 must be accepted here, while a source of length 0 is refused in the
    // malformed table below.
    EXPECT_EQ(npdu.destination.length, 0);
    EXPECT_EQ(npdu.hopCount, 255);
    EXPECT_FALSE(npdu.hasSource);
    Apdu apdu;
    ASSERT_TRUE(DecodeApdu(npdu.payload, npdu.payloadSize, apdu));
    EXPECT_EQ(apdu.type, PduType::UnconfirmedRequest);
    EXPECT_EQ(apdu.service, 8);
    // A Who-Is with no range has no service data at all, so a dataSize of 0 here is the whole
    // request and not a missing field.
    EXPECT_EQ(apdu.dataSize, 0u);
}

TEST(BacnetCodec, AReadPropertyRequestGivesItsInvokeIdSizesAndService) {
    // ReadProperty (12) of device 1234's object-name (77), invoke id 5, up to 1476 octets.
    const Bytes datagram = {0x81, 0x0A, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, 0x05, 0x0C,
                            0x0C, 0x02, 0x00, 0x04, 0xD2, 0x19, 0x4D};
    BvlcFrame bvlc;
    ASSERT_TRUE(DecodeBvlc(datagram.data(), datagram.size(), bvlc));
    Npdu npdu;
    ASSERT_TRUE(DecodeNpdu(bvlc.npdu, bvlc.npduSize, npdu));
    // The NPDU decoder reports that a reply is expected as its own flag, apart from the APDU type
    // decoded next.
    EXPECT_TRUE(npdu.expectingReply);
    Apdu apdu;
    ASSERT_TRUE(DecodeApdu(npdu.payload, npdu.payloadSize, apdu));
    EXPECT_EQ(apdu.type, PduType::ConfirmedRequest);
    EXPECT_EQ(apdu.invokeId, 5);
    // maxApdu holds the encoded size field rather than octets; MaxApduOctets maps it to an octet
    // count, 1476 for this request.
    EXPECT_EQ(MaxApduOctets(apdu.maxApdu), 1476u);
    EXPECT_EQ(apdu.service, 12);
    // The Reader walks only the service data after the APDU header, so context tag 0 is read from
    // its first octet.
    Reader reader(apdu.data, apdu.dataSize);
    ObjectId object;
    uint32_t property = 0;
    ASSERT_TRUE(reader.ContextObjectId(0, object));
    // Object type 8 with instance 1234 is the device named in the comment at the top of the test.
    EXPECT_EQ(object, (ObjectId{8, 1234}));
    ASSERT_TRUE(reader.ContextEnumerated(1, property));
    EXPECT_EQ(property, 77u);
    // atEnd shows the two context values used up every octet of the service data.
    EXPECT_TRUE(reader.atEnd());
}

TEST(BacnetCodec, EveryValueReadsBackAsItWasWritten) {
    // Values are read back in the order they were written, and each read must match both the tag
    // and the kind of value, so the order of the reads matters.
    Writer writer;
    writer.AppUnsigned(0);
    writer.AppUnsigned(70000);
    writer.AppEnumerated(0xFFFFFFFFu);
    writer.AppBoolean(true);
    writer.AppBoolean(false);
    writer.AppObjectId({21, 4194302});
    writer.AppCharacterString(std::string(300, 'x')); // an extended length of two octets
    writer.Opening(3);
    writer.ContextUnsigned(0, 255);
    writer.ContextBoolean(1, true);
    writer.ContextObjectId(2, {22, 7});
    writer.Closing(3);
    writer.ContextUnsigned(20, 9); // an extended tag number

    Reader reader(writer.bytes().data(), writer.bytes().size());
    // u starts at 1 so that reading back 0 shows the first read really set it.
    uint32_t u = 1;
    bool b = false;
    ObjectId object;
    std::string text;
    ASSERT_TRUE(reader.AppUnsigned(u));
    EXPECT_EQ(u, 0u);
    ASSERT_TRUE(reader.AppUnsigned(u));
    EXPECT_EQ(u, 70000u);
    // Reading an enumerated tag as unsigned fails without consuming it, which is why the
    // enumerated read on the next line still finds the value.
    EXPECT_FALSE(reader.AppUnsigned(u)) << "an enumerated value is no unsigned one";
    ASSERT_TRUE(reader.AppEnumerated(u));
    EXPECT_EQ(u, 0xFFFFFFFFu);
    ASSERT_TRUE(reader.AppBoolean(b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(reader.AppBoolean(b));
    EXPECT_FALSE(b);
    ASSERT_TRUE(reader.AppObjectId(object));
    EXPECT_EQ(object, (ObjectId{21, 4194302}));
    ASSERT_TRUE(reader.AppCharacterString(text));
    EXPECT_EQ(text, std::string(300, 'x'));
    // A wrong opening tag number is refused and leaves the reader on opening 3.
    EXPECT_FALSE(reader.Opening(4));
    ASSERT_TRUE(reader.Opening(3));
    ASSERT_TRUE(reader.ContextUnsigned(0, u));
    EXPECT_EQ(u, 255u);
    ASSERT_TRUE(reader.ContextBoolean(1, b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(reader.ContextObjectId(2, object));
    EXPECT_EQ(object, (ObjectId{22, 7}));
    // The closing tag must carry the same number as the opening it ends.
    ASSERT_TRUE(reader.Closing(3));
    ASSERT_TRUE(reader.ContextUnsigned(20, u));
    EXPECT_EQ(u, 9u);
    EXPECT_TRUE(reader.atEnd());
}

TEST(BacnetCodec, AValueIsSkippedWholeNestingAndAllButNotPastItsEnd) {
    Writer writer;
    writer.Opening(1);
    writer.Opening(2);
    writer.AppCharacterString("inner");
    writer.Closing(2);
    writer.AppBoolean(true);
    writer.Closing(1);
    writer.AppUnsigned(42);
    Reader reader(writer.bytes().data(), writer.bytes().size());
    // One SkipValue consumes everything from opening 1 through closing 1, including the nested
    // opening 2 and its string, and stops just before the unsigned 42.
    ASSERT_TRUE(reader.SkipValue());
    uint32_t value = 0;
    ASSERT_TRUE(reader.AppUnsigned(value));
    EXPECT_EQ(value, 42u);

    // Opened and never closed; nested past the bound; closed with no opening.
    Writer open;
    open.Opening(1);
    open.AppUnsigned(1);
    Reader unclosed(open.bytes().data(), open.bytes().size());
    // With no closing tag the skip fails, and position 0 afterward shows that a failed skip leaves
    // the reader where it began.
    EXPECT_FALSE(unclosed.SkipValue());
    EXPECT_EQ(unclosed.position(), 0u);
    Writer deep;
    // kDeepest + 1 openings nest one level past the bound, so the skip fails even though every
    // opening is closed.
    for (int i = 0; i <= Reader::kDeepest; ++i)
        deep.Opening(1);
    for (int i = 0; i <= Reader::kDeepest; ++i)
        deep.Closing(1);
    Reader tooDeep(deep.bytes().data(), deep.bytes().size());
    EXPECT_FALSE(tooDeep.SkipValue());
    const Bytes closing = {0x1F};
    Reader stray(closing.data(), closing.size());
    // A closing tag that no opening precedes is not a value and cannot be skipped.
    EXPECT_FALSE(stray.SkipValue());
}

TEST(BacnetCodec, MalformedDatagramsAreRefusedWhole) {
    struct Case {
        const char *what;
        Bytes datagram;
    } cases[] = {
        {"empty", {}},
        {"a BVLC header cut short", {0x81, 0x0A, 0x00}},
        {"not BACnet/IP", {0x82, 0x0A, 0x00, 0x06, 0x01, 0x00}},
        {"a length past the datagram", {0x81, 0x0A, 0x00, 0x40, 0x01, 0x00, 0x10, 0x08}},
        {"a length short of the datagram", {0x81, 0x0A, 0x00, 0x06, 0x01, 0x00, 0x10, 0x08}},
        {"an unknown BVLC function", {0x81, 0x42, 0x00, 0x06, 0x01, 0x00}},
        {"no NPDU", {0x81, 0x0A, 0x00, 0x04}},
        {"a forwarded NPDU cut in its address", {0x81, 0x04, 0x00, 0x08, 0xC0, 0xA8, 0x01, 0x02}},
        {"NPDU version 2", {0x81, 0x0A, 0x00, 0x08, 0x02, 0x00, 0x10, 0x08}},
        {"NPDU reserved control bits", {0x81, 0x0A, 0x00, 0x08, 0x01, 0x40, 0x10, 0x08}},
        {"a destination address past the end", {0x81, 0x0A, 0x00, 0x0A, 0x01, 0x20, 0x00, 0x05, 0x06, 0x01}},
        {"a destination address over 6 octets",
         {0x81, 0x0A, 0x00, 0x14, 0x01, 0x20, 0x00, 0x05, 0x07, 1, 2, 3, 4, 5, 6, 7, 0xFF, 0x10, 0x08, 0x00}},
        {"a source on every network", {0x81, 0x0A, 0x00, 0x0C, 0x01, 0x08, 0xFF, 0xFF, 0x01, 0x05, 0x10, 0x08}},
        {"a source with no address", {0x81, 0x0A, 0x00, 0x0B, 0x01, 0x08, 0x00, 0x05, 0x00, 0x10, 0x08}},
        {"a destination with no hop count", {0x81, 0x0A, 0x00, 0x0A, 0x01, 0x20, 0xFF, 0xFF, 0x00, 0x10}},
        {"an application message with no APDU", {0x81, 0x0A, 0x00, 0x06, 0x01, 0x00}},
        {"a confirmed request cut short", {0x81, 0x0A, 0x00, 0x08, 0x01, 0x04, 0x00, 0x05}},
        {"a reserved maximum APDU size", {0x81, 0x0A, 0x00, 0x0A, 0x01, 0x04, 0x00, 0x0F, 0x01, 0x0C}},
        {"a segmented request with a window of 0",
         {0x81, 0x0A, 0x00, 0x0C, 0x01, 0x04, 0x08, 0x05, 0x01, 0x00, 0x00, 0x0C}},
        {"an APDU type the standard does not have", {0x81, 0x0A, 0x00, 0x08, 0x01, 0x00, 0x80, 0x00}},
        {"a reject with more after it", {0x81, 0x0A, 0x00, 0x0A, 0x01, 0x00, 0x60, 0x01, 0x02, 0x03}},
    };
    for (const Case &c : cases) {
        BvlcFrame bvlc;
        Npdu npdu;
        Apdu apdu;
        // A datagram counts as whole when every layer it carries decodes: a BVLC frame with no
        // NPDU ends the chain, and a network-layer message has no APDU to decode; each case must
        // fail somewhere along this chain.
        const bool whole = DecodeBvlc(c.datagram.data(), c.datagram.size(), bvlc) &&
                           (bvlc.npdu == nullptr || (DecodeNpdu(bvlc.npdu, bvlc.npduSize, npdu) &&
                                                     (npdu.networkMessage ||
                                                      DecodeApdu(npdu.payload, npdu.payloadSize, apdu))));
        EXPECT_FALSE(whole) << c.what;
    }
}

TEST(BacnetCodec, ATagWhoseLengthRunsPastTheBufferOrWhoseValueDoesNotFitIsNotRead) {
    struct Case {
        const char *what;
        Bytes bytes;
        bool broken; // not even skipped: the tag itself is not whole or not allowed
    } cases[] = {
        {"a string of 5 octets with 2 there", {0x75, 0x05, 0x00, 0x41}, true},
        {"an extended length of two octets cut", {0x75, 0xFE, 0x01}, true},
        {"an extended length of four octets past the end", {0x75, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}, true},
        {"an extended tag number cut", {0xF9}, true},
        {"an application opening tag", {0x2E}, true},
        {"a boolean of value 2", {0x12}, true},
        {"an unsigned of 5 octets", {0x25, 0x05, 1, 2, 3, 4, 5}, false},
        {"an object identifier of 3 octets", {0xC3, 0x02, 0x00, 0x01}, false},
        {"a string in another character set", {0x73, 0x04, 0x41, 0x42}, false},
    };
    for (const Case &c : cases) {
        Reader reader(c.bytes.data(), c.bytes.size());
        uint32_t value = 0;
        std::string text;
        ObjectId object;
        bool flag = false;
        // The || stops at the first read that succeeds; since each read is expected to fail, all
        // four are tried on the same tag, which works only because a failed read leaves position
        // unchanged, as the next check confirms.
        EXPECT_FALSE(reader.AppUnsigned(value) || reader.AppCharacterString(text) || reader.AppObjectId(object) ||
                     reader.AppBoolean(flag))
            << c.what;
        EXPECT_EQ(reader.position(), 0u) << c.what;
        // SkipValue succeeds exactly where the tag is whole and allowed but no typed read takes
        // its value, as with a 5-octet unsigned that cannot fit in a uint32_t.
        EXPECT_EQ(reader.SkipValue(), !c.broken) << c.what;
    }
}

TEST(BacnetCodec, ADatagramPutTogetherIsTakenApartAsItWasMade) {
    // A source network and a two-octet source address are set so the test can check that both
    // survive EncodeDatagram and come back out of DecodeNpdu.
    Npdu npdu;
    npdu.hasSource = true;
    npdu.sourceNetwork = 2001;
    npdu.source.length = 2;
    npdu.source.octets = {0x00, 0x07};
    Writer iAm; // I-Am of device 7 on the panels' network
    // The APDU header goes in as raw octets, and the decoder reads it back below as service 0.
    iAm.Byte(0x10);
    iAm.Byte(0x00);
    iAm.AppObjectId({8, 7});
    iAm.AppUnsigned(1476);
    iAm.AppEnumerated(3);
    iAm.AppUnsigned(260);
    // EncodeDatagram wraps the raw APDU in the NPDU fields set above and a BVLC header with the
    // given function.
    const Bytes datagram = EncodeDatagram(Bvlc::OriginalBroadcastNpdu, npdu, iAm.bytes());
    BvlcFrame bvlc;
    ASSERT_TRUE(DecodeBvlc(datagram.data(), datagram.size(), bvlc));
    Npdu read;
    ASSERT_TRUE(DecodeNpdu(bvlc.npdu, bvlc.npduSize, read));
    EXPECT_EQ(read.sourceNetwork, 2001);
    // The whole address, both its length and its octets, must match.
    EXPECT_EQ(read.source, npdu.source);
    Apdu apdu;
    ASSERT_TRUE(DecodeApdu(read.payload, read.payloadSize, apdu));
    EXPECT_EQ(apdu.service, 0);
    Reader reader(apdu.data, apdu.dataSize);
    ObjectId device;
    // The first value of the service data is the device object written above.
    ASSERT_TRUE(reader.AppObjectId(device));
    EXPECT_EQ(device, (ObjectId{8, 7}));
}

} // namespace
} // namespace kelnf::test
