// What the broker still holds of serve's tree when serve connects: the retained state topics under
// the root (points, troubles, registers, links) and, with discovery, the site's discovery configs,
// as the broker hands them over on subscribing. serve clears those it does not hold itself, so a
// subscriber never sees a word from an earlier run that serve no longer serves. The broker is
// hostile too: what it may hand over is bounded in topics and bytes, and the wait for it in time
// (its owner's). Not locked: its owner locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace kelhost {

class MqttRetainedSweep {
  public:
    static constexpr std::size_t kMostTopics = 100000;
    static constexpr std::size_t kMostBytes = 8 * 1024 * 1024;

    MqttRetainedSweep(std::string root, bool discovery, std::string discoveryPrefix, const std::string &site);

    // The filters to subscribe to for the sweep, and the one its marker comes back on.
    std::vector<std::string> Filters() const;
    const std::string &markerTopic() const { return marker_; }
    // Whether a topic is one the sweep looks after (state or the site's discovery).
    bool Covers(const std::string &topic) const;

    // A new connection: what an earlier one learned is forgotten.
    void Begin(std::chrono::steady_clock::time_point now);
    // A retained message on a topic the sweep covers; false once the bounds are met (the sweep
    // has ended, with what it had).
    bool Take(const std::string &topic);
    void End() { active_ = false; }

    bool active() const { return active_; }
    bool overflowed() const { return overflowed_; }
    std::chrono::steady_clock::time_point began() const { return began_; }
    // When it began, or took its last topic.
    std::chrono::steady_clock::time_point lastHeard() const { return lastHeard_; }
    // What the broker held, the sweep over: handed out once.
    std::set<std::string> TakeTopics();

  private:
    std::string root_, discoveryPrefix_, discoveryNode_, marker_;
    bool discovery_;
    bool active_ = false, overflowed_ = false;
    std::chrono::steady_clock::time_point began_{}, lastHeard_{};
    std::set<std::string> topics_;
    std::size_t bytes_ = 0;
};

} // namespace kelhost
