// Who is logged in to the operators' page, and how often a login may be tried.
//
// A session is a random token in an HttpOnly cookie, with a second random token the page sends
// back in a header on every request that changes anything (a page of another site can make the
// browser send the cookie, never read the token). A session ends after `idle` without a
// request; its live view keeps it, but a command also asks that its user did something on the
// page within `idle`, so a page left open on a desk shows the site to anyone and commands for
// no one.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "kelhost/web/web_users.h"

namespace kelhost {

using WebClock = std::chrono::steady_clock;

struct WebSession {
    std::string user;
    WebRole role = WebRole::Viewer;
    std::string csrf;
    WebClock::time_point seen;  // the last request, the live view's included
    WebClock::time_point acted; // the last request the user made: login, a command, a search
};

// 32 random bytes from libsodium, as 64 hex digits.
std::string RandomToken();

class WebSessions {
  public:
    // Sessions kept at most: one more ends the one seen longest ago.
    static constexpr std::size_t kMost = 10000;

    explicit WebSessions(std::chrono::minutes idle) : idle_(idle) {}

    // A new session for `user`; its token.
    std::string Begin(const std::string &user, WebRole role, WebClock::time_point now);
    // The session of `token`, seen now (and acted in, when `acted`); null for none or one that
    // idled out (which ends).
    const WebSession *Find(const std::string &token, WebClock::time_point now, bool acted);
    // Whether the session's user did something within the idle time.
    bool Active(const WebSession &session, WebClock::time_point now) const { return now - session.acted < idle_; }
    void End(const std::string &token) { sessions_.erase(token); }
    // Ends every session of a user no longer in `users`, or whose role changed.
    void Keep(const std::map<std::string, WebRole> &users);
    std::size_t count() const { return sessions_.size(); }

  private:
    std::chrono::minutes idle_;
    std::map<std::string, WebSession> sessions_;
};

// Failed logins, counted per address and per user name: after kFree failures in a row, each
// next try must wait twice as long as the one before (1 s, 2 s, 4 s ... at most kLongestWait),
// and one tried sooner is refused unchecked. A success forgets its user's count, not its
// address's (one account of one's own must not buy more guesses at another's); a count is
// forgotten after kForget without a failure.
class LoginThrottle {
  public:
    static constexpr int kFree = 3;
    static constexpr std::chrono::seconds kLongestWait{300};
    static constexpr std::chrono::minutes kForget{30};
    static constexpr std::size_t kMostKept = 10000; // per kind; past it the oldest go

    // How long before `address` may try `user` again; zero: now.
    WebClock::duration Wait(const std::string &address, const std::string &user, WebClock::time_point now);
    void Failed(const std::string &address, const std::string &user, WebClock::time_point now);
    void Succeeded(const std::string &user);

  private:
    struct Count {
        int failures = 0;
        WebClock::time_point last;
    };
    static WebClock::duration WaitOf(const Count &count, WebClock::time_point now);
    static void Add(std::map<std::string, Count> &counts, const std::string &key, WebClock::time_point now);
    std::map<std::string, Count> addresses_;
    std::map<std::string, Count> users_;
};

} // namespace kelhost
