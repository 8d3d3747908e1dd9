// The operators' page's HTTP server (Boost.Beast, Boost.JSON): the page's files, its login, the
// site live to every open page as server-sent events, the journal's search, and commands from
// operators. One thread runs every connection; a password's hash, a search of the journal and a
// command run on a small pool of their own, so neither a slow disk nor a panel's line holds a
// live page. Every client is bounded: connections from one address and in all, the time to send
// a request and its size, and what a live page may fall behind (each panel's newest picture
// takes the place of one not yet sent; a page that takes nothing for the write time is closed).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelhost/web/alarm_board.h"
#include "kelhost/web/web_settings.h"

namespace kelhost {

// What became of a command from the page: an HTTP status (200 done, 403 refused, 429 over the
// panel's pace, 502 the panel's line failed) and the operator's line.
struct WebCommandAnswer {
    unsigned status = 200;
    std::string text;
};

// An answer made elsewhere for the page: the journal's search.
struct WebAnswer {
    unsigned status = 200;
    std::string type = "application/json";
    std::string body;
    std::string fileName; // a download's name, for Content-Disposition; empty for none
};

struct WebHooks {
    std::string siteName;
    // The journal searched by a request's fields (since, until, panel, address, words, after), a
    // page as JSON or everything found as CSV, on the pool; none: the site keeps no journal.
    std::function<WebAnswer(const std::map<std::string, std::string> &fields, bool csv)> history;
    // A command for a panel from an operator (`source`: "web NAME@ADDRESS"), on the pool.
    std::function<WebCommandAnswer(const std::string &panel, const std::string &command, const std::string &source)>
        command;
    // A command refused before it reached the panel (a viewer's): recorded as refused.
    std::function<void(const std::string &panel, const std::string &command, const std::string &source,
                       const std::string &why)>
        refuse;
    std::function<void(const std::string &)> print;
};

class WebServer {
  public:
    WebServer(WebSettings settings, WebHooks hooks);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Reads the users file and the page's files, loads TLS's certificate and key, and binds the
    // address; false with `error` saying which failed.
    bool Listen(std::string &error);
    // Begins answering clients.
    void Start();
    // Closes every connection and ends the server's threads.
    void Stop();

    // What changed on the site, for every live page and every page that opens from now on. From
    // any thread; returns at once.
    void Publish(std::vector<BoardMessage> messages);

    std::string boundAddress() const;
    int boundPort() const;
    // Live pages now, and pages closed for falling a write time behind since the start.
    std::size_t livePages() const;
    uint64_t pagesClosedBehind() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kelhost
