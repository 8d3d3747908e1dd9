#include "kelhost/mqtt/mqtt_publisher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "kelhost/clock_text.h"
#include "kelhost/image_snapshot.h"
#include "kelhost/mqtt/mqtt_files.h"
#include "kelhost/mqtt/mqtt_messages.h"

namespace kelhost {
namespace {

using Clock = std::chrono::steady_clock;

// Events sent and not yet acknowledged, at most: the rest wait in order in the queue, so
// libmosquitto's own queue stays small.
constexpr std::size_t kSendWindow = 50;
constexpr std::size_t kMostWaitingCommands = 100;
// Events the broker acknowledged that go again after a reconnect: a broker killed outright
// loses what it had acknowledged but not yet delivered or saved.
constexpr std::size_t kReplayEvents = 1000;
constexpr std::chrono::milliseconds kLongestBackoff{30000};

// The panel's part of the topic: its name in the site; a panel served alone by its port's last
// part ("ttyUSB0").
std::string PanelTopicName(const PanelLook &look) {
    if (!look.name.empty())
        return look.name;
    const std::size_t slash = look.panel.rfind('/');
    return slash == std::string::npos ? look.panel : look.panel.substr(slash + 1);
}

std::string ProblemText(int rc) {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.')
        text.pop_back(); // it goes in the middle of a line
    return text;
}

} // namespace

MqttPublisher::MqttPublisher(MqttSettings settings, MqttCommandRunner runner, MqttNotice notice)
    : settings_(std::move(settings)), runner_(std::move(runner)), notice_(std::move(notice)),
      // The bound is met by a broker slow to acknowledge as well as by one that is gone.
      events_(settings_.queueEvents,
              std::to_string(settings_.queueEvents) + " events waited for the broker already (the journal has them)",
              std::min<std::size_t>(settings_.queueEvents, kReplayEvents)) {
    events_.SetGapPayload(&GapPayload);
}

MqttPublisher::~MqttPublisher() { Stop(std::chrono::milliseconds(0)); }

bool MqttPublisher::Start(std::string &error) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { mosquitto_lib_init(); });
    client_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (client_ == nullptr) {
        error = "cannot make an MQTT client: " + std::string(std::strerror(errno));
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // This output's threads publish while the network thread below runs the loop.
    mosquitto_threaded_set(client_, true);
    if (!settings_.user.empty()) {
        std::string password;
        std::string problem;
        if (!settings_.passwordFile.empty() && !ReadMqttFirstLine(settings_.passwordFile, password, problem)) {
            error = "the MQTT password file " + settings_.passwordFile + " " + problem;
            return false;
        }
        mosquitto_username_pw_set(client_, settings_.user.c_str(),
                                  settings_.passwordFile.empty() ? nullptr : password.c_str());
    }
    if (settings_.tls) {
        // libmosquitto opens them to check them, and would wait on a FIFO.
        for (const std::string *path : {&settings_.caFile, &settings_.certFile, &settings_.keyFile})
            if (std::string problem = path->empty() ? "" : MqttFileProblem(*path); !problem.empty()) {
                error = "the MQTT TLS file " + *path + " " + problem;
                return false;
            }
        const char *ca = settings_.caFile.empty() ? nullptr : settings_.caFile.c_str();
        const int rc = mosquitto_tls_set(client_, ca, ca == nullptr ? "/etc/ssl/certs" : nullptr,
                                         settings_.certFile.empty() ? nullptr : settings_.certFile.c_str(),
                                         settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "the MQTT TLS files are refused: " + ProblemText(rc);
            return false;
        }
    }
    const std::string availability = AvailabilityTopic(settings_.topicRoot);
    mosquitto_will_set(client_, availability.c_str(), 7, "offline", 1, true);
    mosquitto_connect_v5_callback_set(client_, &OnConnect);
    mosquitto_disconnect_v5_callback_set(client_, &OnDisconnect);
    mosquitto_publish_v5_callback_set(client_, &OnPublish);
    mosquitto_message_v5_callback_set(client_, &OnMessage);
    network_ = std::thread([this] { RunNetwork(); });
    worker_ = std::thread([this] { Run(); });
    commander_ = std::thread([this] { RunCommands(); });
    return true;
}

// Connects, runs libmosquitto's loop, and connects again after a failure or a lost connection,
// waiting 1 s, then twice as long each time up to 30 s, until serve stops.
void MqttPublisher::RunNetwork() {
    bool first = true;
    while (!stopping_) {
        // Not waiting on the network here, so a stop is not held up by a broker that does not answer.
        const uint64_t connectionsBefore = connections_;
        int rc = first ? mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port,
                                                 settings_.keepAliveSeconds)
                       : mosquitto_reconnect_async(client_);
        first = false;
        while (rc == MOSQ_ERR_SUCCESS && !stopping_)
            rc = mosquitto_loop(client_, 100, 1);
        if (stopping_)
            break;
        std::chrono::milliseconds pause;
        {
            std::unique_lock<std::mutex> hold(lock_);
            const std::string problem = "mqtt: cannot reach " + settings_.host + ":" + std::to_string(settings_.port) +
                                        ": " + ProblemText(rc) + "; trying again";
            // A connection that came and went has said so already ("connection lost").
            if (problem != lastProblem_ && notice_ && connections_ == connectionsBefore)
                notice_(problem);
            lastProblem_ = problem;
            pause = backoff_;
            backoff_ = std::min(backoff_ * 2, kLongestBackoff);
            wake_.wait_for(hold, pause, [this] { return stopping_.load(); });
        }
    }
}

void MqttPublisher::OnConnect(mosquitto *client, void *self, int rc, int, const mosquitto_property *) {
    auto *publisher = static_cast<MqttPublisher *>(self);
    if (rc != 0) {
        std::lock_guard<std::mutex> hold(publisher->lock_);
        const std::string problem = "mqtt: the broker refused the connection: " +
                                    std::string(mosquitto_reason_string(rc)) + "; trying again";
        if (problem != publisher->lastProblem_ && publisher->notice_) {
            publisher->lastProblem_ = problem;
            publisher->notice_(problem);
        }
        return;
    }
    const std::string filter = CommandFilter(publisher->settings_.topicRoot);
    mosquitto_subscribe(client, nullptr, filter.c_str(), 1);
    {
        std::lock_guard<std::mutex> hold(publisher->lock_);
        publisher->connected_ = true;
        ++publisher->connections_;
        publisher->freshConnection_ = true;
        publisher->lastProblem_.clear();
        publisher->backoff_ = std::chrono::milliseconds(1000);
        if (publisher->notice_)
            publisher->notice_("mqtt: connected to " + publisher->settings_.host + ":" +
                               std::to_string(publisher->settings_.port) + " as " + publisher->settings_.clientId +
                               ", topics under " + publisher->settings_.topicRoot + "/; " +
                               std::to_string(publisher->events_.size()) + " events to send");
    }
    publisher->looks_.Put(PanelLook{}); // wakes the worker to publish everything again
}

void MqttPublisher::OnDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *) {
    auto *publisher = static_cast<MqttPublisher *>(self);
    std::lock_guard<std::mutex> hold(publisher->lock_);
    const bool was = publisher->connected_;
    publisher->connected_ = false;
    publisher->events_.SendAgain();
    if (was && !publisher->stopping_ && publisher->notice_) {
        publisher->lastProblem_.clear();
        publisher->notice_("mqtt: connection lost: " + ProblemText(rc == 0 ? MOSQ_ERR_CONN_LOST : rc) +
                           "; events wait in order (" + std::to_string(publisher->events_.size()) + " now)");
    }
}

void MqttPublisher::OnPublish(mosquitto *, void *self, int mid, int, const mosquitto_property *) {
    auto *publisher = static_cast<MqttPublisher *>(self);
    bool more = false;
    {
        std::lock_guard<std::mutex> hold(publisher->lock_);
        publisher->events_.Acknowledged(mid);
        more = publisher->events_.size() > 0;
    }
    publisher->wake_.notify_all();
    // Room in the window: the worker sends the next events now, not at the next look.
    if (more)
        publisher->looks_.Put(PanelLook{});
}

void MqttPublisher::OnMessage(mosquitto *, void *self, const mosquitto_message *message,
                              const mosquitto_property *properties) {
    auto *publisher = static_cast<MqttPublisher *>(self);
    // A retained command is an old one: obeying it on every connect would repeat it.
    if (message->retain || message->topic == nullptr)
        return;
    const std::string root = publisher->settings_.topicRoot + "/";
    const std::string topic = message->topic;
    if (topic.rfind(root, 0) != 0)
        return;
    const std::string rest = topic.substr(root.size()); // PANEL/command/WHAT
    const std::size_t slash = rest.find("/command/");
    if (slash == std::string::npos || slash == 0)
        return;
    Command command;
    command.panel = rest.substr(0, slash);
    command.command = rest.substr(slash + 9);
    if (command.command == "result")
        return; // the answers serve publishes itself
    char *responseTopic = nullptr;
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false) != nullptr &&
        responseTopic != nullptr) {
        command.responseTopic = responseTopic;
        std::free(responseTopic);
    }
    void *correlation = nullptr;
    uint16_t correlationLength = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &correlationLength,
                                       false) != nullptr &&
        correlation != nullptr) {
        command.correlation.assign(static_cast<const char *>(correlation), correlationLength);
        std::free(correlation);
    }
    {
        std::lock_guard<std::mutex> hold(publisher->lock_);
        if (publisher->commands_.size() >= kMostWaitingCommands) {
            if (publisher->notice_)
                publisher->notice_("mqtt: " + command.panel + ": command " + command.command +
                                   " not taken: " + std::to_string(kMostWaitingCommands) + " commands wait already");
            return;
        }
        publisher->commands_.push_back(std::move(command));
    }
    publisher->wake_.notify_all();
}

void MqttPublisher::RunCommands() {
    for (;;) {
        Command command;
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [this] { return stopping_ || !commands_.empty(); });
            if (stopping_)
                return;
            command = std::move(commands_.front());
            commands_.pop_front();
        }
        const MqttCommandAnswer answer = runner_ ? runner_(command.panel, command.command)
                                                 : MqttCommandAnswer{"refused", 0, "no commands here"};
        const std::string payload =
            CommandResultPayload(command.panel, command.command, answer.status, answer.result, answer.text);
        const std::string topic = CommandResultTopic(settings_.topicRoot, command.panel);
        mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                             false, nullptr);
        if (!command.responseTopic.empty()) {
            mosquitto_property *properties = nullptr;
            if (!command.correlation.empty())
                mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, command.correlation.data(),
                                              static_cast<uint16_t>(command.correlation.size()));
            mosquitto_publish_v5(client_, nullptr, command.responseTopic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), 1, false, properties);
            mosquitto_property_free_all(&properties);
        }
    }
}

void MqttPublisher::Take(const PanelLook &look) { looks_.Put(look); }

bool MqttPublisher::Alive(std::chrono::steady_clock::duration limit) {
    const Clock::rep since = busySince_;
    return since == 0 || Clock::now() - Clock::time_point(Clock::duration(since)) < limit;
}

void MqttPublisher::Run() {
    for (;;) {
        uint64_t missed = 0;
        const std::vector<PanelLook> looks = looks_.TakeAll(std::chrono::milliseconds(20), missed);
        busySince_ = std::max<Clock::rep>(1, Clock::now().time_since_epoch().count());
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (const PanelLook &look : looks)
                if (!look.panel.empty() || !look.name.empty())
                    Absorb(look);
            Publish();
        }
        busySince_ = 0;
        if (looks.empty() && looks_.closed())
            return;
    }
}

void MqttPublisher::Absorb(const PanelLook &look) {
    const std::string name = PanelTopicName(look);
    PanelState &panel = panels_[name];
    const std::string now = UtcClockText();
    const std::string eventTopic = EventTopic(settings_.topicRoot, name);
    std::set<std::string> named; // words this look's records named
    for (const FeedEntry &entry : look.records) {
        // Entries this output never saw (its queue of looks overflowed) are a gap of their own.
        if (panel.lastSequence != 0 && entry.sequence > panel.lastSequence + 1)
            events_.AddAlways(name, eventTopic,
                              GapPayload(panel.lastSequence + 1, entry.sequence - 1,
                                         "the MQTT output fell behind the panel (the journal has them)", now));
        events_.Add(name, entry.sequence, eventTopic, EventPayload(entry), entry.time);
        panel.lastSequence = entry.kind == FeedEntry::Kind::Lost ? entry.sequence + entry.lost - 1 : entry.sequence;
        if (!entry.address.empty()) {
            panel.text[entry.address] = entry.text;
            panel.time[entry.address] = entry.time;
            named.insert(entry.address);
        }
    }
    auto word = [&](const std::string &address, uint16_t value) {
        if (value == 0)
            panel.words.erase(address);
        else
            panel.words[address] = value;
        if (named.count(address) == 0) // else the record's own time, set above
            panel.time[address] = now;
        panel.dirty.insert(address);
    };
    // Against the image as this output last had it, so a look it never saw is made up for.
    for (std::size_t i = 0; i < look.after.points.size(); ++i)
        if (look.after.points[i] != panel.image.points[i])
            word(PointAddress(i), look.after.points[i]);
    for (std::size_t i = 0; i < look.after.troubles.size(); ++i)
        if (look.after.troubles[i] != panel.image.troubles[i])
            word(TroubleAddress(i), look.after.troubles[i]);
    if (look.after.summary != panel.image.summary)
        word("G", look.after.summary);
    if (look.after.reset != panel.image.reset)
        word("R", look.after.reset);
    if (look.activity != panel.activity)
        word("C", look.activity);
    panel.image = look.after;
    panel.activity = look.activity;
    if (!panel.linkKnown || panel.linkOk != look.linkOk) {
        panel.linkKnown = true;
        panel.linkOk = look.linkOk;
        panel.linkText = !look.linkNotices.empty() ? look.linkNotices.back() : (look.linkOk ? "link up" : "link down");
        panel.linkTime = now;
        panel.linkDirty = true;
    }
}

bool MqttPublisher::Send(const std::string &topic, const std::string &payload, bool retain, int *mid) {
    return mosquitto_publish_v5(client_, mid, topic.c_str(), static_cast<int>(payload.size()),
                                payload.empty() ? nullptr : payload.data(), 1, retain, nullptr) == MOSQ_ERR_SUCCESS;
}

void MqttPublisher::Publish() {
    if (!connected_)
        return;
    const std::string &root = settings_.topicRoot;
    if (freshConnection_) {
        // A new connection, perhaps to a broker that lost what it held: everything again.
        freshConnection_ = false;
        Send(AvailabilityTopic(root), "online", true, nullptr);
        std::set<std::string> now;
        for (auto &[name, panel] : panels_) {
            panel.discovered.clear(); // told again, with the state
            panel.linkDirty = panel.linkKnown;
            for (const auto &[address, value] : panel.words) {
                panel.dirty.insert(address);
                now.insert(WordTopic(root, name, address));
            }
        }
        for (const std::string &topic : retainedAtBroker_)
            if (now.count(topic) == 0)
                Send(topic, "", true, nullptr);
        retainedAtBroker_ = now;
    }
    for (auto &[name, panel] : panels_) {
        if (panel.linkDirty && Send(LinkTopic(root, name), LinkPayload(panel.linkOk, panel.linkText, panel.linkTime),
                                    true, nullptr))
            panel.linkDirty = false;
        for (auto address = panel.dirty.begin(); address != panel.dirty.end();) {
            const std::string topic = WordTopic(root, name, *address);
            auto value = panel.words.find(*address);
            const bool sent = value == panel.words.end()
                                  ? Send(topic, "", true, nullptr) // a word back to zero: its message goes
                                  : Send(topic, WordPayload(*address, value->second, panel.text[*address],
                                                            panel.time[*address]),
                                         true, nullptr);
            if (!sent)
                break;
            if (settings_.discovery && value != panel.words.end() && *address != "G" && *address != "R" &&
                *address != "C" && panel.discovered.insert(*address).second)
                Send(DiscoveryTopic(settings_.discoveryPrefix, settings_.site, name, *address),
                     DiscoveryPayload(root, settings_.site, name, *address,
                                      ((*address)[0] == 'T' ? "trouble" : "point")),
                     true, nullptr);
            if (value == panel.words.end())
                retainedAtBroker_.erase(topic);
            else
                retainedAtBroker_.insert(topic);
            address = panel.dirty.erase(address);
        }
    }
    for (MqttEventQueue::Event *event : events_.NextToSend(kSendWindow)) {
        int mid = -1;
        if (!Send(event->topic, event->payload, false, &mid))
            break;
        event->mid = mid;
    }
}

MqttPublisher::Status MqttPublisher::status() {
    std::lock_guard<std::mutex> hold(lock_);
    return {connected_, events_.size(), events_.notKept()};
}

void MqttPublisher::Stop(std::chrono::milliseconds limit) {
    if (client_ == nullptr)
        return;
    looks_.Close();
    if (worker_.joinable())
        worker_.join();
    // What waits goes while the broker is there, up to the limit.
    const auto until = Clock::now() + limit;
    {
        std::unique_lock<std::mutex> hold(lock_);
        while (connected_ && events_.size() > 0 && Clock::now() < until) {
            Publish();
            wake_.wait_for(hold, std::chrono::milliseconds(20));
        }
        if (connected_)
            Send(AvailabilityTopic(settings_.topicRoot), "offline", true, nullptr);
        if (events_.size() > 0 && notice_)
            notice_("mqtt: " + std::to_string(events_.size()) +
                    " events not acknowledged by the broker at the stop (the journal has them)");
    }
    // The offline message goes out before the clean disconnect, which keeps the will unsent.
    stopping_ = true;
    mosquitto_disconnect(client_);
    wake_.notify_all();
    if (network_.joinable())
        network_.join();
    if (commander_.joinable())
        commander_.join();
    mosquitto_destroy(client_);
    client_ = nullptr;
}

} // namespace kelhost
