/*
 * Keeps login sessions keyed by random hex tokens, and throttles logins by failures counted per
 * address and per user. A session expires once idle for the idle time, and each lookup renews it.
 * Keep drops sessions whose user is gone or whose role changed. The session table and both failure
 * tables evict their least recently seen entry when full.
 */
#include "kelhost/web/web_sessions.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace kelhost {

std::string RandomToken() {
    // 32 random bytes give a 64-character hex token; the 65th char of `hex` holds sodium's
    // terminator.
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::array<char, 65> hex{};
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    return std::string(hex.data(), 64);
}

std::string WebSessions::Begin(const std::string &user, WebRole role, WebClock::time_point now) {
    // At the cap, the least recently seen session is evicted so a new login always succeeds.
    if (sessions_.size() >= kMost) {
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                       [](const auto &a, const auto &b) { return a.second.seen < b.second.seen; });
        sessions_.erase(oldest);
    }
    std::string token = RandomToken();
    // The session also gets a second, independent random token, distinct from its key.
    sessions_[token] = WebSession{user, role, RandomToken(), now, now};
    return token;
}

const WebSession *WebSessions::Find(const std::string &token, WebClock::time_point now, bool acted) {
    auto found = sessions_.find(token);
    if (found == sessions_.end())
        return nullptr;
    // An expired session is erased here, so a stale token never revives.
    if (now - found->second.seen >= idle_) {
        sessions_.erase(found);
        return nullptr;
    }
    found->second.seen = now;
    if (acted)
        found->second.acted = now;
    return &found->second;
}

void WebSessions::Keep(const std::map<std::string, WebRole> &users) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        auto user = users.find(it->second.user);
        it = user == users.end() || user->second != it->second.role ? sessions_.erase(it) : std::next(it);
    }
}

WebClock::duration LoginThrottle::WaitOf(const Count &count, WebClock::time_point now) {
    if (count.failures < kFree)
        return WebClock::duration::zero();
    // The shift is capped at 16 so it cannot overflow. For example, kFree+3 failures gives 2^3 = 8
    // s after the last failure, unless kLongestWait is shorter.
    const int doublings = std::min(count.failures - kFree, 16);
    const WebClock::duration wait = std::min<WebClock::duration>(std::chrono::seconds(1) * (1 << doublings), kLongestWait);
    const WebClock::time_point until = count.last + wait;
    return until > now ? until - now : WebClock::duration::zero();
}

WebClock::duration LoginThrottle::Wait(const std::string &address, const std::string &user, WebClock::time_point now) {
    WebClock::duration wait = WebClock::duration::zero();
    // The longer of the address's and the user's waits applies. Entries idle for kForget are
    // erased as they are met.
    for (auto *counts : {&addresses_, &users_}) {
        const std::string &key = counts == &addresses_ ? address : user;
        auto found = counts->find(key);
        if (found == counts->end())
            continue;
        if (now - found->second.last >= kForget) {
            counts->erase(found);
            continue;
        }
        wait = std::max(wait, WaitOf(found->second, now));
    }
    return wait;
}

void LoginThrottle::Add(std::map<std::string, Count> &counts, const std::string &key, WebClock::time_point now) {
    // Eviction happens only for a new key, so repeat failures never push out other entries.
    if (counts.size() >= kMostKept && counts.count(key) == 0) {
        auto oldest = std::min_element(counts.begin(), counts.end(),
                                       [](const auto &a, const auto &b) { return a.second.last < b.second.last; });
        counts.erase(oldest);
    }
    Count &count = counts[key];
    ++count.failures;
    count.last = now;
}

void LoginThrottle::Failed(const std::string &address, const std::string &user, WebClock::time_point now) {
    Add(addresses_, address, now);
    Add(users_, user, now);
}

// Only the user's count clears; the address's failures still stand.
void LoginThrottle::Succeeded(const std::string &user) { users_.erase(user); }

} // namespace kelhost
