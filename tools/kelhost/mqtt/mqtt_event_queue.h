// The events waiting for the broker, in order: each kept until the broker has acknowledged it
// (QoS 1), sent again in order after a reconnect. The last ones acknowledged are kept too and go
// again first after a reconnect: a broker killed outright loses what it acknowledged but had
// neither delivered nor saved, and a subscriber drops the copies it has by their numbers. Bounded: past the bound a panel's events are
// not kept but counted, and one gap event says exactly which sequence numbers were not sent, in
// their place, once there is room. Not locked: its owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace kelhost {

class MqttEventQueue {
  public:
    struct Event {
        std::string panel;
        std::string topic;
        std::string payload;
        int mid = -1; // the broker's message id while it is sent and not acknowledged
        bool acknowledged = false;
        uint64_t sequence = 0; // the panel's number for the event; 0 for a gap of its own
        bool gap = false;
    };
    // Makes the gap event's payload for sequence numbers first to last of a panel.
    using GapPayload = std::string (*)(uint64_t first, uint64_t last, const std::string &why, const std::string &time);

    // `replay`: how many acknowledged events are kept to be sent again after a reconnect.
    MqttEventQueue(std::size_t capacity, std::string gapReason, std::size_t replay = 0)
        : capacity_(capacity), replay_(replay), gapReason_(std::move(gapReason)) {}

    // The panel's event numbered `sequence`; past the bound it is counted in the panel's gap.
    void Add(const std::string &panel, uint64_t sequence, std::string topic, std::string payload,
             const std::string &time);
    // An event of its own, never counted against the bound: a gap found elsewhere.
    void AddAlways(const std::string &panel, std::string topic, std::string payload);

    // Unsent events, oldest first, while fewer than `window` are sent and unacknowledged.
    std::vector<Event *> NextToSend(std::size_t window);
    // The broker acknowledged `mid`; acknowledged events leave the front, and gaps close where
    // there is room.
    void Acknowledged(int mid);
    // The broker can never take `event` (refused for good: too large for it, or refused by its
    // acknowledgement): in its place a gap event naming its number, sent next. A gap refused in
    // turn is dropped. True if a gap took its place. Pointers from NextToSend are stale after.
    bool Refuse(Event *event, const std::string &why, const std::string &time);
    // The same for the event sent as `mid`; false also when no event was sent as `mid`.
    bool RefuseSent(int mid, const std::string &why, const std::string &time);
    // The event sent as `mid` and not yet acknowledged; null if none.
    const Event *SentAs(int mid) const;
    // The connection is gone: the last acknowledged events and every unacknowledged one are sent
    // again, in order.
    void SendAgain();

    std::size_t size() const { return events_.size(); }
    uint64_t notKept() const { return notKept_; }
    uint64_t dropped() const { return dropped_; } // events and gaps the broker never took
    void SetGapPayload(GapPayload make) { makeGap_ = make; }

  private:
    struct Gap {
        uint64_t first = 0, last = 0;
        std::string topic, time;
        bool open = false;
    };
    void CloseGaps();
    void LeaveFront(); // acknowledged events at the front leave, kept for the replay

    std::size_t capacity_;
    std::size_t replay_;
    std::string gapReason_;
    GapPayload makeGap_ = nullptr;
    std::deque<Event> events_;
    std::deque<Event> acknowledged_; // the last `replay_` acknowledged, oldest first
    std::map<std::string, Gap> gaps_;
    uint64_t notKept_ = 0;
    uint64_t dropped_ = 0;
};

} // namespace kelhost
