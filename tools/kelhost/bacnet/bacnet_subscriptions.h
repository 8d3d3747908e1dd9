// The COV subscriptions BMSs hold on the site's objects (SubscribeCOV and
// SubscribeCOVProperty), each with its lifetime, bounded per peer and in all.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "kelhost/bacnet/bacnet_peer.h"
#include "kelhost/bacnet/bacnet_tags.h"

namespace kelhost::bacnet {

struct Subscription {
    Peer peer;
    uint32_t process = 0;
    uint32_t device = 0; // the device instance the object is on
    ObjectId object;
    bool byProperty = false; // SubscribeCOVProperty: `property` (and `index`) alone
    uint32_t property = 0;
    uint32_t index = 0xFFFFFFFFu;
    bool confirmed = false;
    uint32_t lifetime = 0; // seconds; 0 for none
    std::chrono::steady_clock::time_point expires = std::chrono::steady_clock::time_point::max();
    std::vector<uint8_t> sent; // the values last notified
};

class Subscriptions {
  public:
    static constexpr std::size_t kPerPeer = 4096;
    static constexpr std::size_t kInAll = 16384;

    // Adds it, or renews the one with the same peer, process, device, object and property
    // (keeping what it last sent). False when the bounds leave no room.
    bool Add(const Subscription &subscription);
    // Ends the one that matches; false for none.
    bool Cancel(const Subscription &subscription);
    // The subscriptions on one object.
    std::vector<Subscription> *On(uint32_t device, ObjectId object);
    // Ends those past their lifetime.
    void Expire(std::chrono::steady_clock::time_point now);
    std::chrono::steady_clock::time_point NextDeadline() const;
    std::size_t CountOn(uint32_t device) const;
    std::size_t size() const { return count_; }

  private:
    using Key = std::tuple<uint32_t, uint16_t, uint32_t>;
    static Key KeyOf(uint32_t device, ObjectId object) { return {device, object.type, object.instance}; }
    std::map<Key, std::vector<Subscription>> byObject_;
    std::map<Peer, std::size_t> perPeer_;
    std::size_t count_ = 0;
};

} // namespace kelhost::bacnet
