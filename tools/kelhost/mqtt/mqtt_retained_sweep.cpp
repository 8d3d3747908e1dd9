/*
 * Tracks which retained topics the broker holds under serve's root and, with discovery, under this
 * site's discovery node, so serve can clear those it no longer serves. Filters gives the
 * subscriptions whose matches Covers accepts, and Covers decides which incoming topics count. Each
 * connection calls Begin, then Take for every covered retained topic, until End or overflow stops
 * the sweep. TakeTopics then hands over the collected set once. Take refreshes lastHeard_, so the
 * owner can end the sweep once the broker goes quiet.
 */
#include "kelhost/mqtt/mqtt_retained_sweep.h"

#include "kelhost/mqtt/mqtt_messages.h"
#include "kelhost/mqtt/mqtt_settings.h"

namespace kelhost {
namespace {

// The levels of a topic after `prefix`/, or none if it is not under it.
std::vector<std::string> LevelsUnder(const std::string &topic, const std::string &prefix) {
    // At least one character must follow the prefix and its slash: with prefix "kelnf/a",
    // "kelnf/a/" gives none, and so does "kelnf/ab/x", because a 'b' stands where the slash should
    // be.
    if (topic.size() <= prefix.size() + 1 || topic.compare(0, prefix.size(), prefix) != 0 ||
        topic[prefix.size()] != '/')
        return {};
    // Empty levels are kept ("x//y" gives {"x", "", "y"}), so callers must reject them themselves.
    return TopicLevels(topic.substr(prefix.size() + 1));
}

} // namespace

MqttRetainedSweep::MqttRetainedSweep(std::string root, bool discovery, std::string discoveryPrefix,
                                     const std::string &site)
    : root_(std::move(root)), discoveryPrefix_(std::move(discoveryPrefix)), discoveryNode_("kelnf_" + site),
      marker_(AvailabilityTopic(root_)), discovery_(discovery) {}

std::vector<std::string> MqttRetainedSweep::Filters() const {
    // Each '+' matches exactly one level, so these filters match the same shapes that Covers
    // accepts.
    std::vector<std::string> filters = {root_ + "/+/point/+", root_ + "/+/trouble/+", root_ + "/+/register/+",
                                        root_ + "/+/link", marker_};
    if (discovery_)
        filters.push_back(discoveryPrefix_ + "/+/" + discoveryNode_ + "/+/config");
    return filters;
}

bool MqttRetainedSweep::Covers(const std::string &topic) const {
    const std::vector<std::string> state = LevelsUnder(topic, root_);
    for (const std::string &level : state)
        if (level.empty())
            return false;
    // For root "kelnf/s", the topic "kelnf/s/p1/link" gives {"p1", "link"}.
    if (state.size() == 2 && state[1] == "link")
        return true;
    if (state.size() == 3 && (state[1] == "point" || state[1] == "trouble" || state[1] == "register"))
        return true;
    if (!discovery_)
        return false;
    // "homeassistant/binary_sensor/kelnf_s/p1/config" gives four levels; the empty-level loop
    // above checked only the state levels, so the two free levels are checked here.
    const std::vector<std::string> config = LevelsUnder(topic, discoveryPrefix_);
    return config.size() == 4 && !config[0].empty() && config[1] == discoveryNode_ && !config[2].empty() &&
           config[3] == "config";
}

// `now` is passed in, while Take reads the clock itself.
void MqttRetainedSweep::Begin(std::chrono::steady_clock::time_point now) {
    active_ = true;
    overflowed_ = false;
    began_ = now;
    lastHeard_ = now;
    topics_.clear();
    bytes_ = 0;
}

bool MqttRetainedSweep::Take(const std::string &topic) {
    if (!active_)
        return false;
    lastHeard_ = std::chrono::steady_clock::now();
    // A repeated topic costs nothing against the bounds, but it still counts as heard.
    if (topics_.count(topic) != 0)
        return true;
    // Bytes count topic lengths only. Overflow ends the sweep, and later Takes fail early, but the
    // topics already taken stay for TakeTopics.
    if (topics_.size() >= kMostTopics || bytes_ + topic.size() > kMostBytes) {
        overflowed_ = true;
        active_ = false;
        return false;
    }
    topics_.insert(topic);
    bytes_ += topic.size();
    return true;
}

std::set<std::string> MqttRetainedSweep::TakeTopics() {
    std::set<std::string> topics;
    // The swap leaves topics_ empty, so a second call returns an empty set.
    topics.swap(topics_);
    bytes_ = 0;
    return topics;
}

} // namespace kelhost
