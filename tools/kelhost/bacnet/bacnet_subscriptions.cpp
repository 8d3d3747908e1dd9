/*
 * Keeps each subscription in a vector keyed by its device, object type and instance, and keeps a
 * count per peer and a count in all. Add, Cancel and Expire update all three together, so size()
 * and the per-peer bounds always match what the map holds. Empty vectors and zero counts are
 * erased, so an entry exists only while it holds a subscription. Two subscriptions are the same
 * one when Same says so. That decides whether Add renews an entry or adds a new one, and which
 * entry Cancel ends.
 */
#include "kelhost/bacnet/bacnet_subscriptions.h"

#include <algorithm>

namespace kelhost::bacnet {
namespace {

// byProperty must match, so a SubscribeCOV and a SubscribeCOVProperty on one object are never the
// same. Property and index are compared only for property subscriptions.
bool Same(const Subscription &a, const Subscription &b) {
    return a.peer == b.peer && a.process == b.process && a.device == b.device && a.object == b.object &&
           a.byProperty == b.byProperty && (!a.byProperty || (a.property == b.property && a.index == b.index));
}

} // namespace

bool Subscriptions::Add(const Subscription &subscription) {
    std::vector<Subscription> &on = byObject_[KeyOf(subscription.device, subscription.object)];
    for (Subscription &held : on)
        if (Same(held, subscription)) {
            // A renewal keeps the values last notified, so the next notification is still compared
            // against what the peer last got. A renewal never counts against the bounds.
            std::vector<uint8_t> sent = std::move(held.sent);
            held = subscription;
            held.sent = std::move(sent);
            return true;
        }
    // operator[] creates the map entries here and at the object key above, so a refusal must erase
    // any entry it left empty or at zero.
    std::size_t &mine = perPeer_[subscription.peer];
    // A peer holding kPerPeer subscriptions, or a total of kInAll, refuses any new one. Renewals
    // were handled above.
    if (mine >= kPerPeer || count_ >= kInAll) {
        if (on.empty())
            byObject_.erase(KeyOf(subscription.device, subscription.object));
        if (mine == 0)
            perPeer_.erase(subscription.peer);
        return false;
    }
    on.push_back(subscription);
    ++mine;
    ++count_;
    return true;
}

bool Subscriptions::Cancel(const Subscription &subscription) {
    auto found = byObject_.find(KeyOf(subscription.device, subscription.object));
    if (found == byObject_.end())
        return false;
    std::vector<Subscription> &on = found->second;
    auto held = std::find_if(on.begin(), on.end(), [&](const Subscription &s) { return Same(s, subscription); });
    if (held == on.end())
        return false;
    on.erase(held);
    if (on.empty())
        byObject_.erase(found);
    if (--perPeer_[subscription.peer] == 0)
        perPeer_.erase(subscription.peer);
    --count_;
    return true;
}

std::vector<Subscription> *Subscriptions::On(uint32_t device, ObjectId object) {
    auto found = byObject_.find(KeyOf(device, object));
    return found == byObject_.end() ? nullptr : &found->second;
}

void Subscriptions::Expire(std::chrono::steady_clock::time_point now) {
    for (auto at = byObject_.begin(); at != byObject_.end();) {
        std::vector<Subscription> &on = at->second;
        for (auto held = on.begin(); held != on.end();) {
            // Expires exactly at now counts as expired. Entries with no lifetime keep
            // time_point::max() and never expire.
            if (held->expires > now) {
                ++held;
                continue;
            }
            if (--perPeer_[held->peer] == 0)
                perPeer_.erase(held->peer);
            --count_;
            held = on.erase(held);
        }
        // An object key whose vector emptied is erased, and iteration continues from the element
        // that follows it.
        at = on.empty() ? byObject_.erase(at) : std::next(at);
    }
}

std::chrono::steady_clock::time_point Subscriptions::NextDeadline() const {
    // Stays at max() when nothing is held or nothing has a lifetime, so a caller waiting on it
    // waits without a deadline.
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto &[key, on] : byObject_)
        for (const Subscription &held : on)
            next = std::min(next, held.expires);
    return next;
}

std::size_t Subscriptions::CountOn(uint32_t device) const {
    std::size_t count = 0;
    // Keys are ordered by device first, so lower_bound({device, 0, 0}) lands on that device's
    // first object. The loop stops at the first key of another device.
    for (auto at = byObject_.lower_bound({device, 0, 0}); at != byObject_.end() && std::get<0>(at->first) == device;
         ++at)
        count += at->second.size();
    return count;
}

} // namespace kelhost::bacnet
