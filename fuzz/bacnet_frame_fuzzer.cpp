// A datagram from anyone on the BACnet/IP network, fuzzed: its BVLC, NPDU and APDU headers are
// taken apart and every tagged value of the service's data is skipped to its end. Nothing may be
// read outside the datagram: every part handed on must lie inside it, and a datagram taken apart
// and put together again must take apart the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_check.h"
#include "kelhost/bacnet/bacnet_frame.h"
#include "kelhost/bacnet/bacnet_tags.h"

namespace {

using namespace kelhost::bacnet;

bool Inside(const uint8_t *part, std::size_t partSize, const uint8_t *whole, std::size_t wholeSize) {
    return part >= whole && partSize <= wholeSize && part + partSize <= whole + wholeSize;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    BvlcFrame bvlc;
    if (!DecodeBvlc(data, size, bvlc) || bvlc.npdu == nullptr)
        return 0;
    CHECK(Inside(bvlc.npdu, bvlc.npduSize, data, size));
    Npdu npdu;
    if (!DecodeNpdu(bvlc.npdu, bvlc.npduSize, npdu))
        return 0;
    CHECK(Inside(npdu.payload, npdu.payloadSize, bvlc.npdu, bvlc.npduSize));
    CHECK(npdu.destination.length <= 6 && npdu.source.length <= 6);

    // Put together again, it takes apart the same.
    const std::vector<uint8_t> payload(npdu.payload, npdu.payload + npdu.payloadSize);
    const std::vector<uint8_t> again = EncodeDatagram(Bvlc::OriginalUnicastNpdu, npdu, payload);
    BvlcFrame bvlcAgain;
    Npdu npduAgain;
    CHECK(DecodeBvlc(again.data(), again.size(), bvlcAgain));
    CHECK(DecodeNpdu(bvlcAgain.npdu, bvlcAgain.npduSize, npduAgain));
    CHECK(npduAgain.hasDestination == npdu.hasDestination && npduAgain.destination == npdu.destination &&
          npduAgain.destinationNetwork == npdu.destinationNetwork && npduAgain.hasSource == npdu.hasSource &&
          npduAgain.source == npdu.source && npduAgain.sourceNetwork == npdu.sourceNetwork &&
          npduAgain.payloadSize == npdu.payloadSize);

    if (npdu.networkMessage)
        return 0;
    Apdu apdu;
    if (!DecodeApdu(npdu.payload, npdu.payloadSize, apdu))
        return 0;
    CHECK(Inside(apdu.data, apdu.dataSize, npdu.payload, npdu.payloadSize));
    Reader reader(apdu.data, apdu.dataSize);
    while (!reader.atEnd()) {
        const std::size_t before = reader.position();
        if (!reader.SkipValue()) {
            CHECK(reader.position() == before);
            break;
        }
        CHECK(reader.position() > before && reader.position() <= apdu.dataSize);
    }
    return 0;
}
