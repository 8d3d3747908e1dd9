// Retained state on its way to the broker. Only the newest message of a topic waits, and a topic
// has at most one message handed to libmosquitto and not yet acknowledged: a word that changes
// again meanwhile replaces what waits, it is not queued twice. So however often the words change
// and however long the broker takes to acknowledge, one message per topic waits in serve and one
// in libmosquitto. Not locked: its owner locks.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace kelhost {

class MqttStateOutbox {
  public:
    // The topic's newest message, in place of any that waits.
    void Put(const std::string &topic, std::string payload);

    // A topic whose message may be handed over now (none of its own is in flight); false if none.
    bool Next(std::string &topic, std::string &payload) const;
    // Its message went to libmosquitto: in flight until Acknowledged.
    void Handed(const std::string &topic);
    // Its message can never be published: gone, not tried again.
    void Dropped(const std::string &topic);
    // The broker answered the topic's message in flight (acknowledged or refused it).
    void Answered(const std::string &topic);

    std::size_t waiting() const { return waiting_.size(); }
    std::size_t waitingBytes() const { return waitingBytes_; }
    std::size_t inFlight() const { return inFlight_.size(); }

  private:
    void Forget(const std::string &topic);

    std::map<std::string, std::string> waiting_; // topic -> its newest message
    std::set<std::string> ready_;                // waiting, none of theirs in flight
    std::set<std::string> inFlight_;
    std::size_t waitingBytes_ = 0;
};

} // namespace kelhost
