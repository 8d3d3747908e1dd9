/*
 * Keeps at most one waiting payload per topic, and sends none for a topic whose earlier message is
 * still in flight. The owner calls Put, peeks with Next, then calls Handed or Dropped. Answered
 * frees the topic, and any payload that arrived meanwhile becomes ready. waitingBytes_ sums the
 * topic and payload sizes of every waiting entry.
 */
#include "kelhost/mqtt/mqtt_state_outbox.h"

namespace kelhost {

void MqttStateOutbox::Put(const std::string &topic, std::string payload) {
    auto [at, added] = waiting_.try_emplace(topic);
    // When a payload is replaced, the old sizes are subtracted before the new ones are added.
    if (!added)
        waitingBytes_ -= at->first.size() + at->second.size();
    waitingBytes_ += topic.size() + payload.size();
    at->second = std::move(payload);
    // A topic already in flight is not made ready here; Answered does that later.
    if (inFlight_.count(topic) == 0)
        ready_.insert(topic);
}

bool MqttStateOutbox::Next(std::string &topic, std::string &payload) const {
    if (ready_.empty())
        return false;
    // ready_ is ordered, so the smallest topic comes first. Next removes nothing, so without
    // Handed or Dropped it returns the same topic again.
    topic = *ready_.begin();
    payload = waiting_.at(topic);
    return true;
}

void MqttStateOutbox::Handed(const std::string &topic) {
    Forget(topic);
    // A Put made while the topic is in flight lands in waiting_ but not in ready_.
    inFlight_.insert(topic);
}

void MqttStateOutbox::Dropped(const std::string &topic) { Forget(topic); }

void MqttStateOutbox::Answered(const std::string &topic) {
    inFlight_.erase(topic);
    if (waiting_.count(topic) != 0)
        ready_.insert(topic);
}

void MqttStateOutbox::Forget(const std::string &topic) {
    auto at = waiting_.find(topic);
    if (at != waiting_.end()) {
        waitingBytes_ -= at->first.size() + at->second.size();
        waiting_.erase(at);
    }
    ready_.erase(topic);
}

} // namespace kelhost
