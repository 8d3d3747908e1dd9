// Datagrams from anyone on the BACnet/IP network, fuzzed through the whole of the gateway's
// BACnet application: routing, every service's decoding, subscriptions, segmented answers and
// the retries of confirmed notifications, over a site of two panels with an alarm standing.
// Every datagram the gateway sends back must be one it could take apart itself, and no larger
// than B/IP allows.
//
// An input that starts as a B/IP datagram (0x81) is one datagram; any other is a run of them,
// each after its length in two octets, the clock moving on a second between them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_check.h"
#include "kelhost/bacnet/bacnet_application.h"
#include "kelnf.h"

namespace {

using namespace kelhost::bacnet;

BacnetObjects Site() {
    kelhost::BacnetSettings settings;
    settings.enabled = true;
    settings.deviceInstance = 1000;
    settings.network = 5;
    settings.broadcast = "127.255.255.255";
    settings.bbmd = "10.0.0.1:47808";
    settings.bbmdAddress = "10.0.0.1";
    BacnetObjects objects(settings, "campus");
    kelhost::BacnetPanel east, west;
    east.instance = 1001;
    west.instance = 1002;
    west.points.reset();
    west.points.set(10);
    objects.SetPanels({{"east", east}, {"west", west}});
    return objects;
}

void CheckSent(const std::vector<Outgoing> &out) {
    for (const Outgoing &datagram : out) {
        CHECK(datagram.to.length == 6);
        CHECK(datagram.datagram.size() <= kLargestDatagram + 4);
        BvlcFrame bvlc;
        CHECK(DecodeBvlc(datagram.datagram.data(), datagram.datagram.size(), bvlc));
        if (bvlc.npdu == nullptr)
            continue;
        Npdu npdu;
        CHECK(DecodeNpdu(bvlc.npdu, bvlc.npduSize, npdu));
        Apdu apdu;
        CHECK(npdu.networkMessage || DecodeApdu(npdu.payload, npdu.payloadSize, apdu));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    int commands = 0;
    BacnetApplication application(
        Site(),
        [&](const std::string &, const std::string &, const std::string &) {
            return CommandOutcome{++commands % 2 ? CommandOutcome::Kind::Done : CommandOutcome::Kind::Refused};
        },
        [](const std::string &) {});
    Clock::time_point now{};
    std::vector<Outgoing> out;
    application.Start(now, out);
    kelhost::PanelLook look;
    look.name = "east";
    look.after.points[45] = KEL_POINT_ALARM;
    application.Apply({look}, "2026-12-14T10:00:00.000Z", now, out);
    CheckSent(out);
    out.clear();

    MacAddress from;
    from.length = 6;
    from.octets = {10, 0, 0, 9, 0xBA, 0xC0};
    if (size > 0 && data[0] == kBvlcType) {
        application.Receive(from, data, size, now, out);
        CheckSent(out);
        return 0;
    }
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(data[at] << 8 | data[at + 1]),
                                                         size - at - 2);
        application.Receive(from, data + at + 2, length, now, out);
        at += 2 + length;
        now += std::chrono::seconds(1);
        look.after.points[46] = static_cast<uint16_t>(at & 0x07FF);
        application.Apply({look}, "2026-12-14T10:00:01.000Z", now, out);
        application.Tick(now, out);
        CheckSent(out);
        out.clear();
    }
    return 0;
}
