// The exchanges this gateway keeps state for, each bounded per peer and in all: confirmed
// notifications it sends (retried until answered, then given up), and answers too long for one
// APDU, sent a segment at a time as the requester acknowledges each. A peer that never answers
// costs its few retries and holds nothing else up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include "kelhost/bacnet/bacnet_peer.h"

namespace kelhost::bacnet {

using Clock = std::chrono::steady_clock;

// Frames an APDU for `peer` as it comes from `panel`'s device (-1: the gateway's).
using FrameApdu = std::function<Outgoing(const Peer &peer, int panel, const std::vector<uint8_t> &apdu, bool expectingReply)>;

class Transactions {
  public:
    static constexpr std::size_t kPendingPerPeer = 16;
    static constexpr std::size_t kPendingInAll = 256;
    static constexpr std::size_t kSegmentedPerPeer = 4;
    static constexpr std::size_t kSegmentedInAll = 32;
    static constexpr int kTries = 3;
    static constexpr std::chrono::milliseconds kTimeout{3000};
    static constexpr std::size_t kMostSegments = 64;

    explicit Transactions(FrameApdu frame) : frame_(std::move(frame)) {}

    // Sends a confirmed request of `service` with `data` and keeps it until answered; over the
    // bounds the peer's oldest is given up (counted in `givenUp`).
    void Request(const Peer &peer, int panel, uint8_t service, const std::vector<uint8_t> &data, Clock::time_point now,
                 std::vector<Outgoing> &out);
    // An answer from `peer` to the request `invokeId` (any ack, error, reject or abort): it ends.
    void Answered(const Peer &peer, uint8_t invokeId);

    // Sends a ComplexAck too long for the requester's `maxApdu` in segments, the first at once.
    // False when it cannot be: more segments than `maxSegments` allows, or no room (the caller
    // then aborts with `reason`).
    bool Segmented(const Peer &peer, int panel, uint8_t invokeId, uint8_t service, const std::vector<uint8_t> &data,
                   std::size_t maxApdu, uint8_t maxSegmentsCode, Clock::time_point now, std::vector<Outgoing> &out,
                   uint8_t &reason);
    // The requester's SegmentAck: the next segment goes, or the answer has all been taken.
    void SegmentAcked(const Peer &peer, uint8_t invokeId, uint8_t sequence, bool negative, Clock::time_point now,
                      std::vector<Outgoing> &out);
    // Every segmented answer ends unsent (a reload renumbered the devices they come from).
    void EndSegmented() { segmented_.clear(); }
    // A confirmed request being answered in segments already: its repeat is not answered again.
    bool Segmenting(const Peer &peer, uint8_t invokeId) const;

    // Retries and gives up what waited past its time.
    void Tick(Clock::time_point now, std::vector<Outgoing> &out);
    Clock::time_point NextDeadline() const;

    std::size_t pending() const { return pending_.size(); }
    std::size_t segmenting() const { return segmented_.size(); }
    uint64_t givenUp() const { return givenUp_; }

  private:
    struct Pending {
        Peer peer;
        uint8_t invokeId = 0;
        Outgoing datagram;
        int tries = 1;
        Clock::time_point due;
    };
    struct Answer {
        Peer peer;
        int panel = -1;
        uint8_t invokeId = 0;
        uint8_t service = 0;
        std::vector<std::vector<uint8_t>> segments; // each segment's service data
        std::size_t next = 0;                       // the segment to send next
        int tries = 1;
        Clock::time_point due;
    };
    void SendSegment(Answer &answer, Clock::time_point now, std::vector<Outgoing> &out);
    std::size_t PendingOf(const Peer &peer) const;

    FrameApdu frame_;
    std::list<Pending> pending_;
    std::list<Answer> segmented_;
    uint8_t nextInvokeId_ = 0;
    uint64_t givenUp_ = 0;
};

} // namespace kelhost::bacnet
