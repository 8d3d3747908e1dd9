/*
 * Keeps two lists of exchanges: confirmed requests it sends, each held with its framed datagram
 * until Answered removes it, and long ComplexAcks, cut into segments and sent one per SegmentAck.
 * Every datagram comes from the frame_ callback and is appended to the caller's `out` rather than
 * sent here. Tick, due at NextDeadline, resends what has timed out and drops what has already used
 * kTries sends.
 */
#include "kelhost/bacnet/bacnet_transactions.h"

#include <algorithm>

namespace kelhost::bacnet {
namespace {

constexpr uint8_t kConfirmedRequest = 0x00;
constexpr uint8_t kComplexAck = 0x30;
constexpr uint8_t kSegmentedFlag = 0x08;
constexpr uint8_t kMoreFollows = 0x04;
constexpr uint8_t kWindow = 1; // one segment at a time: every requester can follow that

// The most segments a requester accepts, from its encoded 3 bits (0: it did not say).
std::size_t MostSegments(uint8_t code) {
    // Codes 1 to 6 give 2 to the power of the code (3 gives 8), and codes 0 and 7 both give
    // kMostSegments, which is 64.
    static constexpr std::size_t kBy[] = {Transactions::kMostSegments, 2, 4, 8, 16, 32, 64, Transactions::kMostSegments};
    return kBy[code & 7];
}

} // namespace

std::size_t Transactions::PendingOf(const Peer &peer) const {
    return static_cast<std::size_t>(
        std::count_if(pending_.begin(), pending_.end(), [&](const Pending &pending) { return pending.peer == peer; }));
}

void Transactions::Request(const Peer &peer, int panel, uint8_t service, const std::vector<uint8_t> &data,
                           Clock::time_point now, std::vector<Outgoing> &out) {
    // At either bound, the peer's oldest entry goes, since entries are appended. If the peer has
    // none, the oldest entry of all goes instead, and either removal counts as given up.
    if (PendingOf(peer) >= kPendingPerPeer || pending_.size() >= kPendingInAll) {
        auto oldest = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const Pending &pending) { return pending.peer == peer; });
        pending_.erase(oldest != pending_.end() ? oldest : pending_.begin());
        ++givenUp_;
    }
    // An invoke ID not waiting for this peer already.
    uint8_t id = nextInvokeId_;
    // Takes the first ID, counting from nextInvokeId_, that is not pending for this peer. With 7
    // and 8 pending and nextInvokeId_ at 7, it picks 9, and the next search starts at 10.
    for (int tried = 0; tried < 256; ++tried, ++id)
        if (std::none_of(pending_.begin(), pending_.end(),
                         [&](const Pending &pending) { return pending.peer == peer && pending.invokeId == id; }))
            break;
    nextInvokeId_ = static_cast<uint8_t>(id + 1);
    std::vector<uint8_t> apdu{kConfirmedRequest, 0x05 /* 1476 octets accepted */, id, service};
    apdu.insert(apdu.end(), data.begin(), data.end());
    // The datagram is kept so that Tick can resend the same bytes.
    Pending pending{peer, id, frame_(peer, panel, apdu, true), 1, now + kTimeout};
    out.push_back(pending.datagram);
    pending_.push_back(std::move(pending));
}

void Transactions::Answered(const Peer &peer, uint8_t invokeId) {
    pending_.remove_if([&](const Pending &pending) { return pending.peer == peer && pending.invokeId == invokeId; });
}

bool Transactions::Segmented(const Peer &peer, int panel, uint8_t invokeId, uint8_t service,
                             const std::vector<uint8_t> &data, std::size_t maxApdu, uint8_t maxSegmentsCode,
                             Clock::time_point now, std::vector<Outgoing> &out, uint8_t &reason) {
    constexpr std::size_t kHeader = 5; // type, invoke ID, sequence, window, service
    // For a maxApdu of 480, room is 475, and 1000 octets give a count of 3: segments of 475, 475
    // and 50.
    const std::size_t room = maxApdu - kHeader;
    const std::size_t count = (data.size() + room - 1) / room;
    // The sequence number goes out as one octet, so at most 256 segments can be numbered.
    if (count > MostSegments(maxSegmentsCode) || count > 256) {
        reason = 1; // buffer-overflow: the answer does not fit what the requester takes
        return false;
    }
    const auto mine = std::count_if(segmented_.begin(), segmented_.end(),
                                    [&](const Answer &answer) { return answer.peer == peer; });
    if (static_cast<std::size_t>(mine) >= kSegmentedPerPeer || segmented_.size() >= kSegmentedInAll) {
        reason = 9; // out-of-resources
        return false;
    }
    Answer answer{peer, panel, invokeId, service, {}, 0, 1, now};
    for (std::size_t at = 0; at < data.size(); at += room)
        answer.segments.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                                     data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + room)));
    segmented_.push_back(std::move(answer));
    // The answer is sent from its place in the list, so the due time SendSegment sets lands on the
    // stored entry.
    SendSegment(segmented_.back(), now, out);
    return true;
}

void Transactions::SendSegment(Answer &answer, Clock::time_point now, std::vector<Outgoing> &out) {
    // With 3 segments, sending next 2 clears the more-follows flag.
    const bool more = answer.next + 1 < answer.segments.size();
    // These five octets are the kHeader that Segmented took from maxApdu when sizing the segments.
    std::vector<uint8_t> apdu{static_cast<uint8_t>(kComplexAck | kSegmentedFlag | (more ? kMoreFollows : 0)),
                              answer.invokeId, static_cast<uint8_t>(answer.next), kWindow, answer.service};
    const std::vector<uint8_t> &segment = answer.segments[answer.next];
    apdu.insert(apdu.end(), segment.begin(), segment.end());
    out.push_back(frame_(answer.peer, answer.panel, apdu, false));
    answer.due = now + kTimeout;
}

void Transactions::SegmentAcked(const Peer &peer, uint8_t invokeId, uint8_t sequence, bool negative,
                                Clock::time_point now, std::vector<Outgoing> &out) {
    auto found = std::find_if(segmented_.begin(), segmented_.end(), [&](const Answer &answer) {
        return answer.peer == peer && answer.invokeId == invokeId;
    });
    // An ack for an unknown answer, or for a sequence past the last segment, is ignored.
    if (found == segmented_.end() || sequence >= found->segments.size())
        return;
    // A negative ack asks again from the segment after the one it names; either way the next
    // to send follows the one acknowledged.
    (void)negative;
    // Acking sequence 1 of 3 makes next 2, and acking 2 makes next 3, which ends the answer. Each
    // new segment gets its own kTries sends.
    found->next = static_cast<std::size_t>(sequence) + 1;
    found->tries = 1;
    if (found->next >= found->segments.size()) {
        segmented_.erase(found);
        return;
    }
    SendSegment(*found, now, out);
}

bool Transactions::Segmenting(const Peer &peer, uint8_t invokeId) const {
    return std::any_of(segmented_.begin(), segmented_.end(),
                       [&](const Answer &answer) { return answer.peer == peer && answer.invokeId == invokeId; });
}

void Transactions::Tick(Clock::time_point now, std::vector<Outgoing> &out) {
    for (auto at = pending_.begin(); at != pending_.end();) {
        if (at->due > now) {
            ++at;
        } else if (at->tries >= kTries) {
            at = pending_.erase(at);
            ++givenUp_;
        } else {
            ++at->tries;
            at->due = now + kTimeout;
            out.push_back(at->datagram);
            ++at;
        }
    }
    for (auto at = segmented_.begin(); at != segmented_.end();) {
        if (at->due > now) {
            ++at;
        } else if (at->tries >= kTries) {
            // A segmented answer that is out of tries is dropped without adding to givenUp_.
            at = segmented_.erase(at);
        } else {
            ++at->tries;
            SendSegment(*at, now, out);
            ++at;
        }
    }
}

Clock::time_point Transactions::NextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const Pending &pending : pending_)
        next = std::min(next, pending.due);
    for (const Answer &answer : segmented_)
        next = std::min(next, answer.due);
    return next;
}

} // namespace kelhost::bacnet
