/*
 * Serves the operators' page over HTTP or HTTPS, using coroutines on a single io_context thread.
 * Accept caps connections overall and per peer, Connection does the optional TLS handshake, Serve
 * reads size- and time-bounded requests in a keep-alive loop, and Handle routes them to files,
 * login, commands, history or a live event stream. Sessions, the throttle, live pages and the
 * latest messages are touched only on that thread; password checks and hook calls run on a
 * two-thread pool through OffThread and resume there. Publish posts board messages to the thread,
 * where Deliver caches each key's newest text and wakes every live page. Listen must succeed
 * before Start, and Stop closes the acceptor and live pages, then joins.
 */
#include "kelhost/web/web_server.h"

#include <sodium.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "kelhost/model/panel_commands.h"
#include "kelhost/web/page_files.h"
#include "kelhost/web/web_sessions.h"
#include "kelhost/web/web_users.h"

namespace kelhost {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using asio::awaitable;
// Every awaited operation returns its error as a tuple element instead of throwing, so each
// coroutine checks the error itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A request's header and body are this large at most, and come within kRequestTime; a reply,
// or one write to a live page, goes out within kWriteTime.
constexpr std::size_t kHeaderLargest = 8 * 1024;
constexpr std::size_t kBodyLargest = 16 * 1024;
constexpr auto kRequestTime = std::chrono::seconds(15);
constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr auto kWriteTime = std::chrono::seconds(30);
// A live page hears something this often, so a connection gone silently is found.
constexpr auto kLiveBeat = std::chrono::seconds(15);

constexpr const char *kCookie = "kelnf_session";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What every answer carries: no script but the page's own files, no frame, no sniffing.
constexpr const char *kPolicy = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                                "connect-src 'self'; media-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                                "form-action 'self'";

// Applied to every reply, and to a live stream's hand-written head through a scratch Response.
// Strict-Transport-Security is sent only when serving TLS.
template <typename Message> void Secure(Message &message, bool tls) {
    message.set("Content-Security-Policy", kPolicy);
    message.set("X-Frame-Options", "DENY");
    message.set("X-Content-Type-Options", "nosniff");
    message.set("Referrer-Policy", "no-referrer");
    message.set("Cross-Origin-Opener-Policy", "same-origin");
    if (tls)
        message.set(http::field::strict_transport_security, "max-age=31536000");
}

std::string JsonText(std::initializer_list<std::pair<const char *, json::value>> fields) {
    json::object object;
    for (const auto &[name, value] : fields)
        object[name] = value;
    return json::serialize(object);
}

// Returns the value of the first kelnf_session pair in the Cookie header, or "" when there is
// none. The "=" is part of the prefix, so a cookie whose name only starts with kelnf_session does
// not match.
std::string CookieToken(const Request &request) {
    const auto header = request.find(http::field::cookie);
    if (header == request.end())
        return "";
    const std::string cookies(header->value());
    const std::string name = std::string(kCookie) + "=";
    // Each pass skips spaces and semicolons and then compares the start of the pair. For "a=1;
    // kelnf_session=abc" it moves to index 5 and returns "abc".
    for (std::size_t at = 0; at < cookies.size();) {
        while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';'))
            ++at;
        const std::size_t end = std::min(cookies.find(';', at), cookies.size());
        if (cookies.compare(at, name.size(), name) == 0)
            return cookies.substr(at + name.size(), end - at - name.size());
        at = end;
    }
    return "";
}

// The string fields a JSON object `body` must have, each into its place; false for any other body.
bool StringFields(const std::string &body, std::initializer_list<std::pair<const char *, std::string *>> fields) {
    boost::system::error_code ec;
    const json::value value = json::parse(body, ec);
    // A parse error or any body that is not an object gives false; extra fields are ignored.
    const json::object *object = ec ? nullptr : value.if_object();
    if (object == nullptr)
        return false;
    // Fields are filled in order, so when a later field fails, earlier places may already be
    // written.
    for (const auto &[name, place] : fields) {
        const json::value *field = object->if_contains(name);
        if (field == nullptr || !field->is_string())
            return false;
        *place = std::string(field->as_string());
    }
    return true;
}

bool SameToken(const std::string &a, const std::string &b) {
    // Once the sizes match, sodium_memcmp compares in time that does not depend on the content.
    // Two empty tokens never count as equal, so an empty header cannot match an empty csrf.
    return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The users file, read again when it changes (at most once a second), so a user added or
// removed with kelhost web-user counts from the next request on.
class UsersOnFile {
  public:
    explicit UsersOnFile(std::string path) : path_(std::move(path)) {}

    // Reads the file unconditionally, and a failure leaves the previous users in place. stamp_
    // stays empty here, so the first refresh stats the file, reads it again and reports it
    // changed.
    bool Read(std::string &error) {
        std::lock_guard<std::mutex> hold(lock_);
        return ReadLocked(error);
    }
    // The user of `name`; false for none. `roles`: every user's role when the file changed.
    bool Find(const std::string &name, WebUser &user) {
        std::lock_guard<std::mutex> hold(lock_);
        RefreshLocked();
        auto found = users_.find(name);
        if (found == users_.end())
            return false;
        user = found->second;
        return true;
    }
    // Every user's role, and whether the file changed since the last call.
    std::map<std::string, WebRole> Roles(bool &changed) {
        std::lock_guard<std::mutex> hold(lock_);
        RefreshLocked();
        changed = changed_;
        changed_ = false;
        std::map<std::string, WebRole> roles;
        for (const auto &[name, user] : users_)
            roles[name] = user.role;
        return roles;
    }

  private:
    bool ReadLocked(std::string &error) {
        std::vector<WebUser> users;
        if (!ReadWebUsers(path_, users, error))
            return false;
        users_.clear();
        for (WebUser &user : users)
            users_[user.name] = std::move(user);
        return true;
    }
    void RefreshLocked() {
        const auto now = std::chrono::steady_clock::now();
        // The file is stat'ed at most once a second. In between, callers get the users as last
        // read, so an edit can take up to a second to count.
        if (now - looked_ < std::chrono::seconds(1))
            return;
        looked_ = now;
        struct stat status {};
        std::string stamp;
        // The stamp joins the modification time with its nanoseconds, the size and the inode, so a
        // file replaced by rename changes it even with the same time and size. A failed stat makes
        // the stamp empty, which differs from any stamp taken from a file that could be stat'ed.
        if (::stat(path_.c_str(), &status) == 0)
            stamp = std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + "/" +
                    std::to_string(status.st_size) + "/" + std::to_string(status.st_ino);
        if (stamp == stamp_)
            return;
        stamp_ = stamp;
        std::string error;
        // A file that does not read now leaves no one logged in: the page refuses until it does.
        if (!ReadLocked(error))
            users_.clear();
        // Set even when the re-read fails, so the next Roles call reports the emptied user list.
        changed_ = true;
    }

    const std::string path_;
    std::mutex lock_;
    std::map<std::string, WebUser> users_;
    std::string stamp_;
    std::chrono::steady_clock::time_point looked_{};
    bool changed_ = false;
};

// A live page: the messages it has not been sent yet, one per key, in the order their keys came.
struct LivePage {
    explicit LivePage(asio::io_context &io) : wake(io) {}
    void Push(const BoardMessage &message) {
        // A newer message for a key that is already waiting replaces it and keeps the key's
        // original position. Pushing "panel east", "site", "panel east" leaves the order east,
        // site, with the second east text.
        auto [found, added] = pending.try_emplace(message.key, message.text);
        if (added)
            order.push_back(message.key);
        else
            found->second = message.text;
    }
    // Every message waiting, in order; shared with every other page, never copied.
    std::vector<std::shared_ptr<const std::string>> TakeAll() {
        // Moves the pointers out and empties both containers, so the page starts a new batch.
        std::vector<std::shared_ptr<const std::string>> messages;
        for (const std::string &key : order)
            messages.push_back(std::move(pending[key]));
        order.clear();
        pending.clear();
        return messages;
    }
    asio::steady_timer wake;
    std::deque<std::string> order;
    std::map<std::string, std::shared_ptr<const std::string>> pending;
    // Set by Stop or when the page's session is found gone; Live leaves its loop once it sees it.
    bool closed = false;
};

} // namespace

struct WebServer::Impl {
    Impl(WebSettings webSettings, WebHooks webHooks)
        : settings(std::move(webSettings)), hooks(std::move(webHooks)), acceptor(io), pool(2), users(settings.usersFile),
          sessions(std::chrono::minutes(settings.idleMinutes)) {}

    WebSettings settings;
    WebHooks hooks;
    // Run by the runner thread alone, which is why the members marked for the server's thread need
    // no lock.
    asio::io_context io{1};
    std::optional<asio::ssl::context> tls;
    tcp::acceptor acceptor;
    // Two threads for password hashing and hook calls, which keeps that work off the io thread.
    asio::thread_pool pool;
    std::thread runner;
    bool running = false;
    std::map<std::string, PageFile> files;
    UsersOnFile users;
    std::string decoyHash; // checked for a name nobody has, so a login takes as long either way

    // On the server's thread alone.
    WebSessions sessions;
    LoginThrottle throttle;
    std::map<std::string, int> perPeer;
    int connections = 0;
    std::set<std::shared_ptr<LivePage>> live;
    std::map<std::string, std::shared_ptr<const std::string>> latest; // each key's newest message
    std::vector<std::string> latestOrder;
    // Atomic copies of state that the getters read from other threads.
    std::atomic<std::size_t> liveCount{0};
    std::atomic<uint64_t> closedBehind{0};

    struct Reply {
        Response response;
        bool live = false;
        std::string token;
    };

    // Runs `work` on the pool; resumes on the server's thread with its result.
    // (Callers pass it as a named value: GCC 12 mishandles a temporary that owns memory in a
    // co_await's expression.)
    template <typename Work> awaitable<std::invoke_result_t<Work>> OffThread(Work work) {
        using Result = std::invoke_result_t<Work>;
        // result and done are shared so they outlive whichever of the pool task and the waiting
        // coroutine finishes last.
        auto result = std::make_shared<std::optional<Result>>();
        // The timer's expiry is the time point's maximum, so only the pool task's cancel resumes
        // the coroutine. Work that throws leaves result empty, and that becomes a runtime_error
        // here.
        auto done = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        asio::post(pool, [this, work = std::move(work), result, done]() mutable {
            try {
                result->emplace(work());
            } catch (...) {
                // No answer: the request is answered as failed.
            }
            // The cancel is posted to the io thread rather than called from the pool thread,
            // because the timer is used on the io thread.
            asio::post(io, [done] { done->cancel(); });
        });
        co_await done->async_wait(kTuple);
        if (!result->has_value())
            throw std::runtime_error("the work failed");
        co_return std::move(**result);
    }

    // Every reply, errors included, is no-store, keeps the request's HTTP version and keep-alive,
    // and carries the security headers.
    Response Answer(const Request &request, unsigned status, std::string body,
                    const std::string &type = "application/json") {
        Response response{static_cast<http::status>(status), request.version()};
        response.set(http::field::content_type, type);
        response.set(http::field::cache_control, "no-store");
        response.body() = std::move(body);
        response.keep_alive(request.keep_alive());
        Secure(response, settings.tls());
        response.prepare_payload();
        return response;
    }
    Response Error(const Request &request, unsigned status, const std::string &why) {
        return Answer(request, status, JsonText({{"error", json::value(why)}}));
    }
    Response Redirect(const Request &request, const std::string &to) {
        Response response = Answer(request, 303, "", "text/plain; charset=utf-8");
        response.set(http::field::location, to);
        return response;
    }
    Response File(const Request &request, const std::string &name) {
        auto found = files.find(name);
        if (found == files.end())
            return Error(request, 404, "no such page");
        Response response = Answer(request, 200, found->second.body, found->second.type);
        // A HEAD gets the same headers, including the Content-Length that prepare_payload already
        // set for the full body, and only the body is dropped.
        if (request.method() == http::verb::head)
            response.body().clear();
        return response;
    }
    // end sends an empty token with Max-Age=0, which makes the browser drop the cookie. Secure is
    // added only when serving TLS.
    std::string SessionCookie(const std::string &token, bool end) const {
        return std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" +
               (settings.tls() ? "; Secure" : "") + (end ? "; Max-Age=0" : "");
    }

    // The session of `token`, seen now; first ends the sessions of users removed from the file
    // or given another role.
    const WebSession *SessionSeen(const std::string &token, bool acted) {
        // When Roles reports a changed file, every live page is woken so its loop calls here again
        // and closes if its own session has ended.
        bool changed = false;
        std::map<std::string, WebRole> roles = users.Roles(changed);
        if (changed) {
            sessions.Keep(roles);
            for (const std::shared_ptr<LivePage> &page : live)
                page->wake.cancel(); // each looks at its session again now
        }
        return sessions.Find(token, WebClock::now(), acted);
    }
    const WebSession *SessionOf(const Request &request, bool acted) { return SessionSeen(CookieToken(request), acted); }
    bool CsrfHolds(const Request &request, const WebSession &session) const {
        const auto header = request.find("X-CSRF-Token");
        return header != request.end() && SameToken(std::string(header->value()), session.csrf);
    }

    awaitable<Response> Login(const Request &request, const std::string &peer) {
        const auto type = request.find(http::field::content_type);
        // rfind at position 0 tests a prefix, so "application/json; charset=utf-8" is accepted.
        if (type == request.end() || std::string(type->value()).rfind("application/json", 0) != 0)
            co_return Error(request, 415, "a login is sent as JSON");
        std::string name, password;
        if (!StringFields(request.body(), {{"name", &name}, {"password", &password}}))
            co_return Error(request, 400, "a login is {\"name\": ..., \"password\": ...}");
        // An over-long name or password gets the same 401 as a wrong password, before the throttle
        // or any hashing.
        if (name.size() > kWebUserNameLongest || password.size() > kWebPasswordLongest)
            co_return Error(request, 401, "wrong name or password");
        // The throttle is asked before any hashing, keyed by both the peer and the name.
        const WebClock::duration wait = throttle.Wait(peer, name, WebClock::now());
        if (wait > WebClock::duration::zero()) {
            // The truncated seconds plus one round the wait up: 2.3 s reports 3, and an exact 2 s
            // also reports 3.
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1;
            Response response =
                Answer(request, 429,
                       JsonText({{"error", json::value("too many failed logins: try again in " +
                                                       std::to_string(seconds) + " s")},
                                 {"retry", json::value(seconds)}}));
            response.set(http::field::retry_after, std::to_string(seconds));
            co_return response;
        }
        // These are captured by value because the check runs on a pool thread while this coroutine
        // is suspended.
        const std::string decoy = decoyHash;
        UsersOnFile *file = &users;
        auto check = [file, name, password, decoy]() -> std::optional<WebUser> {
            WebUser found;
            // An unknown name is still checked against the decoy hash, and that result is
            // discarded.
            if (!file->Find(name, found)) {
                WebUser nobody;
                nobody.hash = decoy;
                WebPasswordMatches(nobody, password);
                return std::nullopt;
            }
            if (!WebPasswordMatches(found, password))
                return std::nullopt;
            return found;
        };
        std::optional<WebUser> user = co_await OffThread(std::move(check));
        if (!user) {
            throttle.Failed(peer, name, WebClock::now());
            // A name that WebUserNameProblem objects to is printed as "?".
            if (hooks.print)
                hooks.print("web: a login as " + (WebUserNameProblem(name).empty() ? name : std::string("?")) +
                            " from " + peer + " failed");
            co_return Error(request, 401, "wrong name or password");
        }
        throttle.Succeeded(name);
        // The new session is looked up once with acted true to read its csrf for the reply body.
        // The token itself goes only into the HttpOnly cookie.
        const std::string token = sessions.Begin(user->name, user->role, WebClock::now());
        const WebSession *session = sessions.Find(token, WebClock::now(), true);
        Response response = Answer(request, 200,
                                   JsonText({{"user", json::value(user->name)},
                                             {"role", json::value(WebRoleName(user->role))},
                                             {"csrf", json::value(session->csrf)}}));
        response.set(http::field::set_cookie, SessionCookie(token, false));
        co_return response;
    }

    awaitable<Response> Command(const Request &request, const WebSession &session, const std::string &peer) {
        std::string panel, command;
        if (!StringFields(request.body(), {{"panel", &panel}, {"command", &command}}))
            co_return Error(request, 400, "a command is {\"panel\": ..., \"command\": ...}");
        // An unknown command, or a panel name over 256 bytes, gets the same 400, which lists the
        // accepted command names.
        if (panel.size() > 256 || CommandNamed(command) == nullptr)
            co_return Error(request, 400, "no such command: " + CommandNamesText("or"));
        // source puts the session's user and the peer's address into what the hooks record.
        const std::string source = "web " + session.user + "@" + peer;
        // A viewer's attempt still reaches the refuse hook on the pool before the 403. The lambda
        // returns 0 only because OffThread needs a value.
        if (session.role != WebRole::Operator) {
            if (hooks.refuse) {
                auto refuse = [this, panel, command, source] {
                    hooks.refuse(panel, command, source, "a viewer may not command");
                    return 0;
                };
                co_await OffThread(std::move(refuse));
            }
            co_return Error(request, 403, "a viewer may not command");
        }
        // Checked before SessionOf marks this command as activity, so marking it cannot make an
        // idle session pass.
        if (!sessions.Active(session, WebClock::now()))
            co_return Answer(request, 401,
                             JsonText({{"error", json::value("log in again to command: the page was left idle")},
                                       {"relogin", json::value(true)}}));
        SessionOf(request, true); // a command is the user's own hand on the page

        auto send = [this, panel, command, source] {
            // Without a command hook the answer is 502 "no commands".
            return hooks.command ? hooks.command(panel, command, source) : WebCommandAnswer{502, "no commands"};
        };
        WebCommandAnswer answer = co_await OffThread(std::move(send));
        co_return Answer(request, answer.status, JsonText({{"text", json::value(answer.text)}}));
    }

    // What the request asks, answered; `reply.live` for a live page, whose stream the caller runs.
    awaitable<Reply> Handle(const Request &request, const std::string &peer) {
        Reply reply;
        // parse_origin_form rejects any target that is not a path with an optional query; the
        // routes below look at the path alone.
        auto target = boost::urls::parse_origin_form(request.target());
        if (!target) {
            reply.response = Error(request, 400, "not a request's target");
            co_return reply;
        }
        const std::string path = target->path();
        const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
        const bool post = request.method() == http::verb::post;
        if (!get && !post) {
            reply.response = Error(request, 405, "only GET and POST");
            co_return reply;
        }
        // Paths outside /api/ are page files, served for GET or HEAD only. The root serves
        // index.html only with a live session, and any other path must be a single segment naming
        // a loaded file: "/login.html" serves files["login.html"] without a session, while
        // "/a/b.js" is 404.
        if (path.rfind("/api/", 0) != 0) {
            if (!get)
                reply.response = Error(request, 405, "only GET");
            else if (path == "/" || path == "/index.html")
                reply.response = SessionOf(request, true) ? File(request, "index.html") : Redirect(request, "/login.html");
            else if (path.find('/', 1) != std::string::npos || path.size() < 2)
                reply.response = Error(request, 404, "no such page");
            else
                reply.response = File(request, path.substr(1));
            co_return reply;
        }
        if (path == "/api/login" && post) {
            reply.response = co_await Login(request, peer);
            co_return reply;
        }
        // Opening the live stream or sending a command doesn't count as activity here. A command
        // marks it itself once it has passed its checks.
        const WebSession *found = SessionOf(request, path != "/api/live" && path != "/api/command");
        if (found == nullptr) {
            reply.response = Answer(request, 401, JsonText({{"error", json::value("log in first")},
                                                            {"relogin", json::value(true)}}));
            co_return reply;
        }
        const WebSession session = *found; // a copy: the session may end while this request waits
        // Every POST after login, logout and command included, must carry an X-CSRF-Token header
        // equal to the session's csrf.
        if (post && !CsrfHolds(request, session)) {
            reply.response = Error(request, 403, "the request lacks the page's token");
            co_return reply;
        }
        std::map<std::string, std::string> fields;
        // Parameters without a value are dropped, and at most 16 keys are kept. A later value for
        // a key replaces an earlier one only while fewer than 16 keys are held.
        for (const auto &param : target->params())
            if (param.has_value && fields.size() < 16)
                fields[param.key] = param.value;
        if (path == "/api/me" && get) {
            reply.response = Answer(request, 200,
                                    JsonText({{"user", json::value(session.user)},
                                              {"role", json::value(WebRoleName(session.role))},
                                              {"csrf", json::value(session.csrf)},
                                              {"site", json::value(hooks.siteName)},
                                              {"journal", json::value(static_cast<bool>(hooks.history))}}));
        } else if (path == "/api/live" && get) {
            reply.live = true;
            // The stream keeps the raw token rather than this copy of the session, so each wake
            // can look the session up again.
            reply.token = CookieToken(request);
        } else if (path == "/api/logout" && post) {
            // Ends the server's session and clears the browser's cookie with the same reply.
            sessions.End(CookieToken(request));
            reply.response = Answer(request, 200, "{}");
            reply.response.set(http::field::set_cookie, SessionCookie("", true));
        } else if (path == "/api/command" && post) {
            reply.response = co_await Command(request, session, peer);
        } else if ((path == "/api/history" || path == "/api/history.csv") && get && hooks.history) {
            const bool csv = path == "/api/history.csv";
            auto search = [this, fields, csv] { return hooks.history(fields, csv); };
            WebAnswer answer = co_await OffThread(std::move(search));
            reply.response = Answer(request, answer.status, std::move(answer.body), answer.type);
            if (!answer.fileName.empty())
                reply.response.set(http::field::content_disposition,
                                   "attachment; filename=\"" + answer.fileName + "\"");
        } else {
            reply.response = Error(request, 404, "no such request");
        }
        co_return reply;
    }

    // A live page: the whole site first, then each change as it comes, until the page goes, its
    // session ends, or a write takes longer than the write time (a page that reads nothing).
    template <typename Stream> awaitable<void> Live(Stream &stream, const std::string &token) {
        auto page = std::make_shared<LivePage>(io);
        // The head is written by hand because the body is an open-ended stream. Connection: close
        // means the connection ends when the stream stops.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                           "Connection: close\r\nX-Accel-Buffering: no\r\n";
        Response headers;
        Secure(headers, settings.tls());
        // A scratch response collects the same security headers that Secure gives every reply, and
        // they are copied into the hand-written head.
        for (const auto &field : headers.base())
            head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
        // The blank line ends the HTTP head. "retry: 2000" is the first event-stream line and asks
        // the browser to wait 2000 ms before reconnecting.
        head += "\r\nretry: 2000\n\n";
        // The page is seeded with every key's newest message, site first, and then joins live with
        // no await in between, so no Deliver can fall between the two.
        for (const std::string &key : latestOrder)
            page->Push({key, latest[key]});
        live.insert(page);
        liveCount = live.size();
        // Shared texts made once: the comment line keeps the stream busy, and "ended" tells the
        // page its session is over.
        static const auto beat = std::make_shared<const std::string>(": still here\n\n");
        static const auto ended = std::make_shared<const std::string>("event: ended\ndata: {}\n\n");
        // The head goes out in the first write together with the seeded messages, because the loop
        // skips the wait while anything is pending.
        std::vector<std::shared_ptr<const std::string>> messages{std::make_shared<const std::string>(head)};
        for (;;) {
            // The loop waits only when it has nothing to send. The timer either expires after
            // kLiveBeat or is cancelled by Deliver, a users-file change or Stop, and either way
            // the loop goes on.
            if (messages.empty() && page->order.empty()) {
                page->wake.expires_after(kLiveBeat);
                co_await page->wake.async_wait(kTuple);
            }
            if (page->closed)
                break;
            for (std::shared_ptr<const std::string> &message : page->TakeAll())
                messages.push_back(std::move(message));
            // Checked on every wake without counting as activity, so a logout elsewhere, expiry or
            // a role change ends the stream with an "ended" event.
            if (SessionSeen(token, false) == nullptr) {
                messages.push_back(ended);
                page->closed = true;
            }
            // A wake with nothing new, such as the beat timing out, sends the comment line, so a
            // dead connection shows up as a write error.
            if (messages.empty())
                messages.push_back(beat);
            // All pending texts go out in one gathered write, and the shared pointers keep them
            // alive until it completes.
            std::vector<asio::const_buffer> buffers;
            for (const std::shared_ptr<const std::string> &message : messages)
                buffers.push_back(asio::buffer(*message));
            // A write that doesn't finish within kWriteTime fails with a timeout and is counted in
            // closedBehind.
            beast::get_lowest_layer(stream).expires_after(kWriteTime);
            auto [ec, written] = co_await asio::async_write(stream, buffers, kTuple);
            (void)written;
            if (ec) {
                if (ec == beast::error::timeout)
                    ++closedBehind;
                break;
            }
            messages.clear();
            if (page->closed)
                break;
        }
        // Once out of the set, the page gets nothing more from Deliver or Stop.
        live.erase(page);
        liveCount = live.size();
    }

    template <typename Stream> awaitable<void> Serve(Stream &stream, const std::string &peer) {
        // One buffer is reused across keep-alive requests, so bytes read past one request stay
        // there for the next parser.
        beast::flat_buffer buffer(kHeaderLargest + kBodyLargest);
        for (;;) {
            // A fresh parser for each request applies both limits again. Going over either one is
            // a read error that ends the connection without a reply.
            http::request_parser<http::string_body> parser;
            parser.header_limit(kHeaderLargest);
            parser.body_limit(kBodyLargest);
            // The deadline covers the whole request, so a client that sends bytes slowly is cut
            // off at kRequestTime.
            beast::get_lowest_layer(stream).expires_after(kRequestTime);
            auto [readError, read] = co_await http::async_read(stream, buffer, parser, kTuple);
            (void)read;
            if (readError)
                co_return;
            const Request request = parser.release();
            Reply reply = co_await Handle(request, peer);
            // A live stream takes over the connection until it ends, and then the connection
            // closes.
            if (reply.live) {
                co_await Live(stream, reply.token);
                co_return;
            }
            beast::get_lowest_layer(stream).expires_after(kWriteTime);
            const bool keep = reply.response.keep_alive();
            auto [writeError, written] = co_await http::async_write(stream, reply.response, kTuple);
            (void)written;
            // The loop goes on only for keep-alive, which Answer copied from the request.
            if (writeError || !keep)
                co_return;
        }
    }

    awaitable<void> Connection(tcp::socket socket, std::string peer) {
        beast::tcp_stream stream(std::move(socket));
        if (!tls) {
            co_await Serve(stream, peer);
            boost::system::error_code ignored;
            // A plain connection is half-closed after serving, and the error is ignored because
            // the peer may already be gone.
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
        // The handshake has its own deadline, and a failed handshake ends the connection without a
        // reply.
        beast::get_lowest_layer(secure).expires_after(kHandshakeTime);
        auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec)
            co_return;
        co_await Serve(secure, peer);
        // The TLS shutdown gets two seconds, and its result is not needed.
        beast::get_lowest_layer(secure).expires_after(std::chrono::seconds(2));
        co_await secure.async_shutdown(kTuple);
    }

    awaitable<void> Accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec) {
                // operation_aborted, or a closed acceptor, means Stop has run. Any other error is
                // retried with the next accept.
                if (ec == asio::error::operation_aborted || !acceptor.is_open())
                    co_return;
                continue; // out of descriptors for a moment: the next accept tries again
            }
            boost::system::error_code peerError;
            const std::string peer = socket.remote_endpoint(peerError).address().to_string();
            // perPeer[peer] inserts a zero entry for a new peer. It is erased again on refusal, so
            // refused peers leave no entry behind.
            if (peerError || connections >= settings.maxClients || perPeer[peer] >= settings.maxClientsPerPeer) {
                if (perPeer[peer] == 0)
                    perPeer.erase(peer);
                socket.close(peerError);
                continue;
            }
            socket.set_option(tcp::no_delay(true), peerError);
            ++connections;
            ++perPeer[peer];
            // Runs on the io thread when the coroutine ends for any reason and gives back its
            // slots. An exception from the connection is dropped here.
            asio::co_spawn(io, Connection(std::move(socket), peer), [this, peer](std::exception_ptr) {
                --connections;
                if (--perPeer[peer] <= 0)
                    perPeer.erase(peer);
            });
        }
    }

    void Deliver(const std::vector<BoardMessage> &messages) {
        for (const BoardMessage &message : messages) {
            // latest keeps only each key's newest text, in first-seen order, for pages that open
            // later.
            auto [found, added] = latest.try_emplace(message.key, message.text);
            if (added)
                latestOrder.push_back(message.key);
            else
                found->second = message.text;
            // site moves to the front each time it arrives, so a newly opened page gets the panel
            // list before the panel rows.
            if (message.key == "site") { // the site's message goes first to a page that opens
                latestOrder.erase(std::find(latestOrder.begin(), latestOrder.end(), "site"));
                latestOrder.insert(latestOrder.begin(), "site");
            }
        }
        // Each live page queues the whole batch and is woken. A key still pending on the page
        // keeps a single message, the newest.
        for (const std::shared_ptr<LivePage> &page : live) {
            for (const BoardMessage &message : messages)
                page->Push(message);
            page->wake.cancel();
        }
    }
};

WebServer::WebServer(WebSettings settings, WebHooks hooks)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(hooks))) {}

// Stop returns at once when the server is not running, so a server that never started just
// releases its parts.
WebServer::~WebServer() { Stop(); }

bool WebServer::Listen(std::string &error) {
    Impl &impl = *impl_;
    // libsodium is started before any password hashing or sodium_memcmp comparison.
    if (sodium_init() < 0) {
        error = "web: libsodium did not start";
        return false;
    }
    std::string why;
    if (!impl.users.Read(why)) {
        error = "web: " + why;
        return false;
    }
    if (!ReadPageFiles(impl.settings.pageFolder, impl.files, why)) {
        error = "web: " + why;
        return false;
    }
    // A new decoy hash is made from a random token at each Listen.
    impl.decoyHash = HashWebPassword(RandomToken());
    if (impl.settings.tls()) {
        boost::system::error_code ec;
        // The options turn off SSL v2 and v3 and TLS 1.0 and 1.1.
        impl.tls.emplace(asio::ssl::context::tls_server);
        impl.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                              asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                              asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
        impl.tls->use_certificate_chain_file(impl.settings.certFile, ec);
        if (ec) {
            error = "web: the certificate " + impl.settings.certFile + " cannot be used: " + ec.message();
            return false;
        }
        impl.tls->use_private_key_file(impl.settings.keyFile, asio::ssl::context::pem, ec);
        if (ec) {
            error = "web: the key " + impl.settings.keyFile + " cannot be used: " + ec.message();
            return false;
        }
    }
    boost::system::error_code ec;
    // make_address accepts only a literal IP address, not a host name. Each later step runs only
    // while ec is still clear.
    const tcp::endpoint endpoint(asio::ip::make_address(impl.settings.address, ec),
                                 static_cast<unsigned short>(impl.settings.port));
    if (!ec)
        impl.acceptor.open(endpoint.protocol(), ec);
    // reuse_address lets a restarted server bind while old connections linger in TIME_WAIT.
    if (!ec)
        impl.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        impl.acceptor.bind(endpoint, ec);
    if (!ec)
        impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "web: cannot listen on " + impl.settings.listen + ": " + ec.message();
        return false;
    }
    return true;
}

// Accept is spawned before the runner starts, so the io_context has work and run does not return
// at once.
void WebServer::Start() {
    Impl &impl = *impl_;
    if (impl.running)
        return;
    impl.running = true;
    asio::co_spawn(impl.io, impl.Accept(), asio::detached);
    impl.runner = std::thread([&impl] {
        // run rethrows a handler's exception, and the loop calls it again. It returns only when
        // run ends normally, as after Stop's io.stop().
        for (;;) {
            try {
                impl.io.run();
                return;
            } catch (...) {
                // A handler's fault ends its connection, never the server.
            }
        }
    });
}

void WebServer::Stop() {
    Impl &impl = *impl_;
    if (!impl.running)
        return;
    impl.running = false;
    // The acceptor and live pages are closed on the io thread, since they belong to it, and the
    // caller then waits for the runner and the pool.
    asio::post(impl.io, [&impl] {
        boost::system::error_code ignored;
        impl.acceptor.close(ignored);
        for (const std::shared_ptr<LivePage> &page : impl.live) {
            page->closed = true;
            page->wake.cancel();
        }
        impl.io.stop();
    });
    if (impl.runner.joinable())
        impl.runner.join();
    // The pool is joined after the runner, so work already posted to it runs to the end.
    impl.pool.join();
}

// An empty batch posts nothing. The messages move into the posted handler, so the queue's thread
// can call this while Deliver runs on the io thread.
void WebServer::Publish(std::vector<BoardMessage> messages) {
    if (messages.empty())
        return;
    asio::post(impl_->io, [impl = impl_.get(), messages = std::move(messages)] { impl->Deliver(messages); });
}

// Once bound, the acceptor's own endpoint gives the real port, for example when port 0 was asked
// for; otherwise the configured values are returned.
std::string WebServer::boundAddress() const {
    boost::system::error_code ec;
    const tcp::endpoint endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? impl_->settings.address : endpoint.address().to_string();
}

int WebServer::boundPort() const {
    boost::system::error_code ec;
    const tcp::endpoint endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? impl_->settings.port : endpoint.port();
}

// Safe to read from any thread through the atomic that the io thread updates.
std::size_t WebServer::livePages() const { return impl_->liveCount; }

uint64_t WebServer::pagesClosedBehind() const { return impl_->closedBehind; }

} // namespace kelhost
