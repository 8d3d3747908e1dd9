/*
 * Keeps MQTT events in a deque until the broker acknowledges them, with a gap record per panel for
 * events turned away over capacity. Add either queues an event or widens its panel's open gap.
 * Acknowledged and Refuse trim acknowledged events off the front through LeaveFront, which saves
 * up to replay_ of them for SendAgain. CloseGaps then turns open gaps into gap events once there
 * is room.
 */
#include "kelhost/mqtt/mqtt_event_queue.h"

#include <utility>

namespace kelhost {

void MqttEventQueue::Add(const std::string &panel, uint64_t sequence, std::string topic, std::string payload,
                         const std::string &time) {
    // operator[] creates a closed gap record the first time a panel is seen.
    Gap &gap = gaps_[panel];
    if (gap.open)
        CloseGaps(); // room may have come since: the gap goes first, in its place
    // While a panel's gap stays open, its later events join the gap even if room has come, so
    // sequence numbers stay in order. With 5 to 9 not kept and room freed before 10, the gap for
    // 5-9 is queued first and then 10.
    if (!gap.open && events_.size() < capacity_) {
        events_.push_back(Event{panel, std::move(topic), std::move(payload)});
        events_.back().sequence = sequence;
        return;
    }
    ++notKept_;
    if (!gap.open) {
        gap.open = true;
        gap.first = sequence;
        gap.topic = std::move(topic);
    }
    gap.last = sequence;
    gap.time = time;
}

void MqttEventQueue::AddAlways(const std::string &panel, std::string topic, std::string payload) {
    events_.push_back(Event{panel, std::move(topic), std::move(payload)});
    events_.back().gap = true;
}

std::vector<MqttEventQueue::Event *> MqttEventQueue::NextToSend(std::size_t window) {
    std::vector<Event *> next;
    std::size_t outstanding = 0;
    // Counts the events already sent and awaiting acknowledgement, so the window limits everything
    // in flight: a window of 10 with 7 outstanding hands out at most 3.
    for (Event &event : events_)
        outstanding += event.mid >= 0 && !event.acknowledged;
    for (Event &event : events_) {
        if (outstanding >= window)
            break;
        if (event.mid < 0 && !event.acknowledged) {
            next.push_back(&event);
            ++outstanding;
        }
    }
    return next;
}

void MqttEventQueue::Acknowledged(int mid) {
    for (Event &event : events_)
        if (event.mid == mid && !event.acknowledged) {
            event.acknowledged = true;
            break;
        }
    LeaveFront();
    CloseGaps();
}

bool MqttEventQueue::Refuse(Event *event, const std::string &why, const std::string &time) {
    ++dropped_;
    event->mid = -1;
    event->acknowledged = false;
    // An ordinary numbered event becomes a gap for its own number and keeps its place. A gap, an
    // unnumbered event, or a missing gap maker means the event is erased instead.
    if (!event->gap && event->sequence != 0 && makeGap_ != nullptr) {
        event->payload = makeGap_(event->sequence, event->sequence, why, time);
        event->gap = true;
        return true;
    }
    for (auto at = events_.begin(); at != events_.end(); ++at)
        if (&*at == event) {
            events_.erase(at);
            break;
        }
    LeaveFront();
    CloseGaps();
    return false;
}

bool MqttEventQueue::RefuseSent(int mid, const std::string &why, const std::string &time) {
    for (Event &event : events_)
        if (event.mid == mid && !event.acknowledged)
            return Refuse(&event, why, time);
    return false;
}

const MqttEventQueue::Event *MqttEventQueue::SentAs(int mid) const {
    for (const Event &event : events_)
        if (event.mid == mid && !event.acknowledged)
            return &event;
    return nullptr;
}

void MqttEventQueue::LeaveFront() {
    // Only a run of acknowledged events at the front leaves; an acknowledged event behind an
    // unacknowledged one stays, and SendAgain sends it again.
    while (!events_.empty() && events_.front().acknowledged) {
        if (replay_ > 0) {
            acknowledged_.push_back(std::move(events_.front()));
            if (acknowledged_.size() > replay_)
                acknowledged_.pop_front();
        }
        events_.pop_front();
    }
}

void MqttEventQueue::SendAgain() {
    for (Event &event : events_)
        if (!event.acknowledged)
            event.mid = -1;
    // Acknowledged out of order and still in the queue: sent again with the rest.
    for (Event &event : events_)
        if (event.acknowledged) {
            event.acknowledged = false;
            event.mid = -1;
        }
    // Taking from the back and pushing to the front puts the saved events ahead of the queue in
    // their original order.
    while (!acknowledged_.empty()) {
        Event event = std::move(acknowledged_.back());
        acknowledged_.pop_back();
        event.acknowledged = false;
        event.mid = -1;
        events_.push_front(std::move(event));
    }
}

void MqttEventQueue::CloseGaps() {
    for (auto &[panel, gap] : gaps_) {
        // A gap stays open while the queue is full or no payload maker is set. Gaps close in order
        // of panel name, as std::map iterates.
        if (!gap.open || events_.size() >= capacity_ || makeGap_ == nullptr)
            continue;
        events_.push_back(Event{panel, gap.topic, makeGap_(gap.first, gap.last, gapReason_, gap.time)});
        events_.back().gap = true;
        gap.open = false;
    }
}

} // namespace kelhost
