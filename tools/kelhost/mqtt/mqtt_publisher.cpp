#include "kelhost/mqtt/mqtt_publisher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <random>
#include <mqtt_protocol.h>

#include "kelhost/model/clock_text.h"
#include "kelhost/model/image_snapshot.h"
#include "kelhost/mqtt/mqtt_files.h"
#include "kelhost/mqtt/mqtt_messages.h"
#include "kelhost/mqtt/mqtt_requests.h"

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
// A connection holds once the broker has acknowledged a message on it, or has kept it this long;
// until then a loss does not set the backoff back to its start.
constexpr std::chrono::seconds kHeldAfter{10};
// Bytes (topics and payloads) handed to libmosquitto and not yet answered by the broker, at most
// (but one message always may go): libmosquitto keeps each until the broker answers it.
constexpr std::size_t kMostHandedBytes = 1024 * 1024;
// How long a new connection's state waits for the broker to hand over what it held of serve's
// tree, at most, and without a message of it: a broker that never sends the marker back (an ACL
// that lets serve write its tree but not read it) does not keep the state from going.
constexpr std::chrono::seconds kLongestSweep{10};
constexpr std::chrono::seconds kLongestSweepSilence{3};

// libmosquitto's refusals that no retry mends: the message itself can never be published.
bool NeverTaken(int rc) {
    return rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_INVAL ||
           rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_QOS_NOT_SUPPORTED || rc == MOSQ_ERR_RETAIN_NOT_SUPPORTED;
}

// A reason code in a PUBACK that refuses the message (MQTT 5: 0x80 and above).
constexpr int kFirstRefusal = 0x80;

// A name or topic in a printed line: a topic may be as long as the broker allows.
std::string Short(const std::string &text) { return text.size() <= 120 ? text : text.substr(0, 120) + "..."; }

// 3/4 of the backoff to all of it, so gateways that lost one broker together do not come back
// together.
std::chrono::milliseconds Jittered(std::chrono::milliseconds backoff) {
    static thread_local std::minstd_rand random{std::random_device{}()};
    const auto quarter = backoff.count() / 4;
    return std::chrono::milliseconds(backoff.count() - (quarter > 0 ? static_cast<long long>(random() % quarter) : 0));
}

std::string PanelTopicName(const PanelLook &look) { return PanelTopicLevel(look.name, look.port); }

std::string ProblemText(int rc) {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.')
        text.pop_back(); // it goes in the middle of a line
    return text;
}

} // namespace

MqttPublisher::MqttPublisher(MqttSettings settings, MqttCommandRunner runner, MqttNotice notice)
    : settings_(std::move(settings)), runner_(std::move(runner)), notice_(std::move(notice)),
      sweep_(settings_.topicRoot, settings_.discovery, settings_.discoveryPrefix, settings_.site),
      // The bound is met by a broker slow to acknowledge as well as by one that is gone.
      events_(settings_.queueEvents,
              std::to_string(settings_.queueEvents) + " events waited for the broker already (the journal has them)",
              std::min<std::size_t>(settings_.queueEvents, kReplayEvents)) {
    events_.SetGapPayload(&GapPayload);
}

MqttPublisher::~MqttPublisher() { Stop(std::chrono::milliseconds(0)); }

bool MqttPublisher::Start(std::string &error) {
    // The file's check could not know the site's name: checked again with the root as it is.
    if (TopicTreesOverlap(settings_.replyPrefix, settings_.topicRoot)) {
        error = "the MQTT reply_prefix " + settings_.replyPrefix + " overlaps the topic root " + settings_.topicRoot;
        return false;
    }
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
    mosquitto_subscribe_v5_callback_set(client_, &OnSubscribe);
    // Made before the network thread, whose callbacks wake it.
    looks_ = std::make_unique<QueuedOutput<PanelLook>>(
        100000, [this](std::vector<PanelLook> &looks, uint64_t) { WriteLooks(looks); }, std::chrono::milliseconds(20));
    network_ = std::thread([this] { RunNetwork(); });
    commander_ = std::thread([this] { RunCommands(); });
    return true;
}

// Connects, runs libmosquitto's loop, and connects again after a failure or a lost connection,
// waiting 1 s, then twice as long each time up to 30 s (less up to a quarter, at random), until
// serve stops. Only a connection that held sets the wait back to 1 s.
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
            // A connection that came and went has said so already, as it went.
            if (connections_ == connectionsBefore) {
                if (problem != lastProblem_ && notice_)
                    notice_(problem);
                lastProblem_ = problem;
            }
            pause = Jittered(backoff_);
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
    // No Local: serve's own messages never come back to it, so nothing it publishes (an answer
    // above all) is ever taken as a command.
    const std::string filter = CommandFilter(publisher->settings_.topicRoot);
    mosquitto_subscribe_v5(client, nullptr, filter.c_str(), 1, MQTT_SUB_OPT_NO_LOCAL, nullptr);
    // Home Assistant says "online" here when it starts: it has forgotten the discovery.
    if (publisher->settings_.discovery)
        mosquitto_subscribe_v5(client, nullptr, (publisher->settings_.discoveryPrefix + "/status").c_str(), 0,
                               MQTT_SUB_OPT_NO_LOCAL, nullptr);
    // What the broker holds of serve's tree comes on subscribing, at QoS 0 so the broker's queue of
    // QoS 1 messages for serve does not bound it; then "online", published after the SUBSCRIBE,
    // comes back behind all of it and ends the sweep. Not No Local: an earlier run of serve, with
    // the same client id, published what is to be found.
    std::vector<std::string> filters = publisher->sweep_.Filters();
    std::vector<char *> pointers;
    for (std::string &sweepFilter : filters)
        pointers.push_back(sweepFilter.data());
    int sweepMid = -1;
    const int swept = mosquitto_subscribe_multiple(client, &sweepMid, static_cast<int>(pointers.size()),
                                                   pointers.data(), 0, 0, nullptr);
    {
        std::lock_guard<std::mutex> hold(publisher->lock_);
        publisher->sweep_.Begin(Clock::now());
        publisher->sweepSubscription_ = sweepMid;
        std::string why;
        publisher->sweepMarkerSent_ =
            swept == MOSQ_ERR_SUCCESS && publisher->Send(Kind::Answer, publisher->sweep_.markerTopic(), "online",
                                                         true, nullptr, nullptr, why) == Sent::Yes;
        if (!publisher->sweepMarkerSent_)
            publisher->sweep_.End(); // nothing will end it: the state goes at once
        publisher->connected_ = true;
        ++publisher->connections_;
        publisher->freshConnection_ = true;
        publisher->proven_ = false;
        publisher->connectedAt_ = Clock::now();
        // After connections that did not hold, this one is told of once it holds.
        if (publisher->unprovenDrops_ == 0)
            publisher->SayConnected();
    }
    publisher->Wake(); // wakes the worker to publish everything again
}

void MqttPublisher::SayConnected() {
    lastProblem_.clear();
    if (notice_)
        notice_("mqtt: connected to " + settings_.host + ":" + std::to_string(settings_.port) + " as " +
                settings_.clientId + ", topics under " + settings_.topicRoot + "/; " +
                std::to_string(events_.size()) + " events to send");
}

void MqttPublisher::OnSubscribe(mosquitto *, void *self, int mid, int count, const int *granted,
                                const mosquitto_property *) {
    auto *publisher = static_cast<MqttPublisher *>(self);
    {
        std::lock_guard<std::mutex> hold(publisher->lock_);
        if (mid != publisher->sweepSubscription_ || !publisher->sweep_.active())
            return;
        // An ACL that keeps part of the tree from serve: what it refuses is not seen, so not cleared;
        // the sweep waits for the marker only if its own filter was granted.
        const std::vector<std::string> filters = publisher->sweep_.Filters();
        const auto marker = std::find(filters.begin(), filters.end(), publisher->sweep_.markerTopic());
        const auto at = static_cast<int>(marker - filters.begin());
        if (at >= count || granted[at] < kFirstRefusal)
            return;
        publisher->sweep_.End();
    }
    publisher->Wake();
}

bool MqttPublisher::TakeNonCommand(const mosquitto_message &message) {
    if (message.topic == nullptr)
        return true;
    const std::string topic = message.topic;
    if (settings_.discovery && topic == settings_.discoveryPrefix + "/status") {
        // A retained "online" is one Home Assistant left earlier, not a start now.
        if (!message.retain && message.payloadlen == 6 && std::memcmp(message.payload, "online", 6) == 0) {
            bool already = false;
            {
                std::lock_guard<std::mutex> hold(lock_);
                already = publishAgain_;
                publishAgain_ = true;
            }
            if (!already) // a flood of them wakes the worker once
                Wake();
        }
        return true;
    }
    const bool marker = topic == sweep_.markerTopic();
    if (!marker && !sweep_.Covers(topic))
        return false;
    bool ended = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!sweep_.active())
            return true; // the sweep is over: what still comes of it is not looked at
        if (marker && !message.retain) {
            sweep_.End(); // serve's own "online": all the broker held came before it
            ended = true;
        } else if (!marker && message.retain && message.payloadlen > 0 && !sweep_.Take(topic)) {
            ended = true; // past the bounds
        }
    }
    if (ended)
        Wake();
    return true;
}

void MqttPublisher::OnDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *) {
    auto *publisher = static_cast<MqttPublisher *>(self);
    std::lock_guard<std::mutex> hold(publisher->lock_);
    const bool was = publisher->connected_;
    publisher->connected_ = false;
    publisher->events_.SendAgain();
    if (!was || publisher->stopping_)
        return;
    const std::string why = ProblemText(rc == 0 ? MOSQ_ERR_CONN_LOST : rc);
    if (publisher->proven_ || Clock::now() - publisher->connectedAt_ >= kHeldAfter) {
        publisher->unprovenDrops_ = 0;
        publisher->backoff_ = std::chrono::milliseconds(1000);
        publisher->lastProblem_.clear();
        if (publisher->notice_)
            publisher->notice_("mqtt: connection lost: " + why + "; events wait in order (" +
                               std::to_string(publisher->events_.size()) + " now)");
        return;
    }
    // A broker that accepts and then drops every connection is said once (its reason may differ
    // from one drop to the next), not at every try, and tried less and less often.
    if (++publisher->unprovenDrops_ == 1 && publisher->notice_)
        publisher->notice_("mqtt: " + publisher->settings_.host + ":" + std::to_string(publisher->settings_.port) +
                           " dropped the connection before it held: " + why +
                           "; trying again, waiting longer each time up to " +
                           std::to_string(kLongestBackoff.count() / 1000) + " s");
}

void MqttPublisher::OnPublish(mosquitto *, void *self, int mid, int rc, const mosquitto_property *) {
    auto *publisher = static_cast<MqttPublisher *>(self);
    bool more = false;
    {
        std::lock_guard<std::mutex> hold(publisher->lock_);
        publisher->Answered(mid, rc);
        more = publisher->events_.size() > 0 || publisher->outbox_.waiting() > 0;
    }
    publisher->wake_.notify_all();
    // Room in the window: the worker sends the next events now, not at the next look.
    if (more)
        publisher->Wake();
}

void MqttPublisher::Answered(int mid, int reasonCode) {
    auto at = handed_.find(mid);
    if (at == handed_.end())
        return;
    const Handed handed = std::move(at->second);
    handed_.erase(at);
    handedBytes_ -= handed.bytes;
    if (!proven_) {
        // The broker answers: the connection holds, and the backoff starts again from 1 s.
        proven_ = true;
        backoff_ = std::chrono::milliseconds(1000);
        if (unprovenDrops_ > 0) {
            unprovenDrops_ = 0;
            SayConnected();
        }
    }
    const bool refused = reasonCode >= kFirstRefusal;
    const std::string why = "the broker refused it (" + std::string(mosquitto_reason_string(reasonCode)) + ")";
    switch (handed.kind) {
    case Kind::Event:
        if (!refused) {
            events_.Acknowledged(mid);
            return;
        }
        if (const MqttEventQueue::Event *event = events_.SentAs(mid); event != nullptr) {
            NoteDroppedEvent(*event, why);
            events_.RefuseSent(mid, why, UtcClockText());
        }
        return;
    case Kind::State:
        outbox_.Answered(handed.topic);
        break;
    case Kind::Answer:
        break;
    }
    if (refused) {
        ++dropped_;
        if (notice_)
            notice_("mqtt: " + Short(handed.topic) + ": a message dropped: " + why);
    }
}

void MqttPublisher::NoteDroppedEvent(const MqttEventQueue::Event &event, const std::string &why) {
    if (!notice_)
        return;
    if (event.gap)
        notice_("mqtt: " + Short(event.panel) + ": a gap event dropped: " + why);
    else
        notice_("mqtt: " + Short(event.panel) + ": event " + std::to_string(event.sequence) + " dropped: " + why +
                "; a gap event takes its place");
}

void MqttPublisher::OnMessage(mosquitto *, void *self, const mosquitto_message *message,
                              const mosquitto_property *properties) {
    auto *publisher = static_cast<MqttPublisher *>(self);
    if (publisher->TakeNonCommand(*message))
        return;
    // A retained command is an old one: obeying it on every connect would repeat it.
    if (message->retain)
        return;
    const std::string root = publisher->settings_.topicRoot + "/";
    const std::string topic = message->topic;
    if (topic.rfind(root, 0) != 0)
        return;
    // The command is the topic's last level and nothing else: never a property or the payload.
    const std::string rest = topic.substr(root.size()); // PANEL/command/WHAT
    const std::size_t slash = rest.find("/command/");
    if (slash == std::string::npos || slash == 0)
        return;
    Command command;
    command.panel = rest.substr(0, slash);
    command.command = rest.substr(slash + 9);
    if (command.command == "result" || command.panel.find('/') != std::string::npos ||
        command.command.find('/') != std::string::npos)
        return; // answers, and what the subscription never matches
    // Sized before anything of it is read: commands need no payload.
    if (message->payloadlen < 0 || static_cast<std::size_t>(message->payloadlen) > kLongestCommandPayload)
        command.refusal = "its payload of " + std::to_string(message->payloadlen) + " bytes is more than " +
                          std::to_string(kLongestCommandPayload);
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
    // An answer goes only under the reply prefix: elsewhere it could be a command or a state of
    // serve's own tree, published as serve.
    if (command.refusal.empty() && !command.responseTopic.empty())
        command.refusal = ResponseTopicRefusal(command.responseTopic, publisher->settings_.replyPrefix);
    if (command.refusal.empty() && command.correlation.size() > kLongestCorrelation)
        command.refusal = "its correlation data is longer than " + std::to_string(kLongestCorrelation) + " bytes";
    {
        std::lock_guard<std::mutex> hold(publisher->lock_);
        if (publisher->commands_.size() >= kMostWaitingCommands) {
            // Said for the first of a flood; the rest are counted, and said once the queue empties.
            if (publisher->commandsNotTaken_++ == 0 && publisher->notice_)
                publisher->notice_("mqtt: " + Short(command.panel) + ": command " + Short(command.command) +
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
            if (commands_.empty() && commandsNotTaken_ > 0) {
                if (notice_)
                    notice_("mqtt: " + std::to_string(commandsNotTaken_) + " command" +
                            (commandsNotTaken_ == 1 ? " was" : "s were") + " not taken while " +
                            std::to_string(kMostWaitingCommands) + " waited");
                commandsNotTaken_ = 0;
            }
        }
        const MqttCommandAnswer answer = runner_ ? runner_(command.panel, command.command, command.refusal)
                                                 : MqttCommandAnswer{"refused", 0, "no commands here"};
        Answer(command, answer);
    }
}

void MqttPublisher::Answer(const Command &command, const MqttCommandAnswer &answer) {
    const std::string payload =
        CommandResultPayload(command.panel, command.command, answer.status, answer.result, answer.text);
    std::lock_guard<std::mutex> hold(lock_);
    auto send = [&](const std::string &topic, const mosquitto_property *properties) {
        std::string why;
        const Sent sent = Send(Kind::Answer, topic, payload, false, properties, nullptr, why);
        if (sent == Sent::Never)
            ++dropped_;
        if (sent != Sent::Yes && notice_)
            notice_("mqtt: " + Short(command.panel) + ": the answer to " + Short(command.command) + " not sent to " +
                    Short(topic) + ": " +
                    (sent == Sent::Never ? why : std::to_string(handedBytes_) + " bytes wait for the broker already"));
    };
    send(CommandResultTopic(settings_.topicRoot, command.panel), nullptr);
    // A refused request's response topic gets nothing: it may be anywhere.
    if (command.refusal.empty() && !command.responseTopic.empty()) {
        mosquitto_property *properties = nullptr;
        if (!command.correlation.empty())
            mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, command.correlation.data(),
                                          static_cast<uint16_t>(command.correlation.size()));
        send(command.responseTopic, properties);
        mosquitto_property_free_all(&properties);
    }
}

void MqttPublisher::Take(const PanelLook &look) {
    long long none = -1;
    firstRound_.compare_exchange_strong(none, 1);
    if (looks_)
        looks_->Put(look);
}

void MqttPublisher::TakeRound(const std::vector<PanelLook> &looks) {
    long long none = -1;
    firstRound_.compare_exchange_strong(none, static_cast<long long>(looks.size()));
    for (const PanelLook &look : looks)
        if (looks_)
            looks_->Put(look);
}

bool MqttPublisher::Alive(std::chrono::steady_clock::duration limit) { return !looks_ || looks_->Alive(limit); }

void MqttPublisher::Wake() {
    if (looks_)
        looks_->Put(PanelLook{});
}

void MqttPublisher::WriteLooks(std::vector<PanelLook> &looks) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const PanelLook &look : looks)
        if (!look.port.empty() || !look.name.empty()) { // not a wake
            Absorb(look);
            ++absorbed_;
        }
    Publish();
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
    // Restored words and those that stop being restored are published again, marked as they are
    // now; a restored word's time is when the panel last confirmed it.
    if (look.restored != panel.restored) {
        if (panel.restored)
            for (const auto &[address, known] : *panel.restored)
                if (!look.restored || look.restored->count(address) == 0)
                    panel.dirty.insert(address);
        if (look.restored)
            for (const auto &[address, known] : *look.restored) {
                panel.text[address] = known.text;
                panel.time[address] = known.time;
                named.insert(address);
                panel.dirty.insert(address);
            }
        panel.restored = look.restored;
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

MqttPublisher::Sent MqttPublisher::Send(Kind kind, const std::string &topic, const std::string &payload,
                                         bool retain, const mosquitto_property *properties, int *mid,
                                         std::string &why) {
    const std::size_t bytes = topic.size() + payload.size();
    if (!handed_.empty() && handedBytes_ + bytes > kMostHandedBytes)
        return Sent::Later;
    int sent = -1;
    const int rc = mosquitto_publish_v5(client_, &sent, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.empty() ? nullptr : payload.data(), 1, retain, properties);
    if (rc == MOSQ_ERR_SUCCESS) {
        auto [at, added] = handed_.try_emplace(sent, Handed{kind, topic, bytes});
        if (!added) { // a message id used again while one was never answered: the newer counts
            handedBytes_ -= at->second.bytes;
            if (at->second.kind == Kind::State)
                outbox_.Answered(at->second.topic);
            at->second = Handed{kind, topic, bytes};
        }
        handedBytes_ += bytes;
        if (mid != nullptr)
            *mid = sent;
        return Sent::Yes;
    }
    if (!NeverTaken(rc))
        return Sent::Later;
    why = "it can never be published (" + ProblemText(rc) + ")";
    return Sent::Never;
}

void MqttPublisher::Publish() {
    if (!connected_)
        return;
    const std::string &root = settings_.topicRoot;
    if (freshConnection_) {
        // The state waits until the broker has said what it holds, and serve knows what it holds
        // itself: every panel's first look (the events do not wait).
        const bool firstRoundIn = firstRound_ >= 0 && absorbed_ >= firstRound_;
        const Clock::time_point now = Clock::now();
        const bool sweeping = sweep_.active() && now - sweep_.lastHeard() < kLongestSweepSilence;
        if ((sweeping || !firstRoundIn) && now - sweep_.began() < kLongestSweep) {
            PublishEvents();
            return;
        }
        PublishOnConnecting();
    } else if (publishAgain_) {
        PutEverythingAgain();
        outbox_.Put(AvailabilityTopic(root), "online");
    }
    publishAgain_ = false;
    // Into the outbox, where each topic's newest message takes the place of one not yet sent.
    for (auto &[name, panel] : panels_) {
        if (panel.linkDirty)
            outbox_.Put(LinkTopic(root, name), LinkPayload(panel.linkOk, panel.linkText, panel.linkTime));
        panel.linkDirty = false;
        for (const std::string &address : panel.dirty) {
            const std::string topic = WordTopic(root, name, address);
            auto value = panel.words.find(address);
            if (value == panel.words.end()) {
                outbox_.Put(topic, ""); // a word back to zero: its message goes
                retainedAtBroker_.erase(topic);
                continue;
            }
            outbox_.Put(topic, WordPayload(address, value->second, panel.text[address], panel.time[address],
                                           panel.restored && panel.restored->count(address) != 0));
            retainedAtBroker_.insert(topic);
            if (settings_.discovery && address != "G" && address != "R" && address != "C" &&
                panel.discovered.insert(address).second)
                outbox_.Put(DiscoveryTopic(settings_.discoveryPrefix, settings_.site, name, address),
                            DiscoveryPayload(root, settings_.site, name, address,
                                             (address[0] == 'T' ? "trouble" : "point")));
        }
        panel.dirty.clear();
    }
    PublishState();
    PublishEvents();
}

void MqttPublisher::PublishOnConnecting() {
    const std::string &root = settings_.topicRoot;
    freshConnection_ = false;
    const bool late = sweep_.active();
    sweep_.End();
    std::vector<std::string> filters = sweep_.Filters();
    std::vector<char *> pointers;
    for (std::string &filter : filters)
        pointers.push_back(filter.data());
    mosquitto_unsubscribe_multiple(client_, nullptr, static_cast<int>(pointers.size()), pointers.data(), nullptr);

    // What serve holds now: anything else of its tree at the broker is from an earlier run, or a
    // word or link that went while serve was away from the broker.
    std::set<std::string> held = {AvailabilityTopic(root)};
    for (const auto &[name, panel] : panels_) {
        if (panel.linkKnown)
            held.insert(LinkTopic(root, name));
        for (const auto &[address, value] : panel.words)
            held.insert(WordTopic(root, name, address));
        for (const std::string &address : panel.discovered)
            held.insert(DiscoveryTopic(settings_.discoveryPrefix, settings_.site, name, address));
    }
    std::size_t cleared = 0;
    for (const std::string &topic : sweep_.TakeTopics())
        if (held.count(topic) == 0) {
            outbox_.Put(topic, "");
            ++cleared;
        }
    if (notice_ && sweep_.overflowed())
        notice_("mqtt: the broker held more than " + std::to_string(MqttRetainedSweep::kMostTopics) +
                " retained messages (or " + std::to_string(MqttRetainedSweep::kMostBytes / (1024 * 1024)) +
                " MiB of topics) under " + root + "/: only those were looked at");
    else if (notice_ && late)
        notice_("mqtt: what the broker held under " + root + "/ did not all come (nothing more for " +
                std::to_string(kLongestSweepSilence.count()) + " s, or " + std::to_string(kLongestSweep.count()) +
                " s in all; may serve read its own tree?): only what came was looked at");
    if (notice_ && cleared > 0)
        notice_("mqtt: " + std::to_string(cleared) + " retained message" + (cleared == 1 ? "" : "s") +
                " at the broker that serve does not hold now cleared");

    // A new connection, perhaps to a broker that lost what it held: everything again.
    if (!sweepMarkerSent_)
        outbox_.Put(AvailabilityTopic(root), "online");
    PutEverythingAgain();
    std::set<std::string> now;
    for (const auto &[name, panel] : panels_)
        for (const auto &[address, value] : panel.words)
            now.insert(WordTopic(root, name, address));
    for (const std::string &topic : retainedAtBroker_)
        if (now.count(topic) == 0)
            outbox_.Put(topic, "");
    retainedAtBroker_ = now;
}

void MqttPublisher::PutEverythingAgain() {
    const std::string &root = settings_.topicRoot;
    for (auto &[name, panel] : panels_) {
        panel.linkDirty = panel.linkKnown;
        for (const auto &[address, value] : panel.words)
            panel.dirty.insert(address);
        for (const std::string &address : panel.discovered)
            outbox_.Put(DiscoveryTopic(settings_.discoveryPrefix, settings_.site, name, address),
                        DiscoveryPayload(root, settings_.site, name, address,
                                         (address[0] == 'T' ? "trouble" : "point")));
    }
}

void MqttPublisher::PublishState() {
    std::string topic, payload, why;
    while (outbox_.Next(topic, payload)) {
        const Sent sent = Send(Kind::State, topic, payload, true, nullptr, nullptr, why);
        if (sent == Sent::Later)
            return; // no room, or no connection: it waits, the newest of its topic
        if (sent == Sent::Yes) {
            outbox_.Handed(topic);
            continue;
        }
        outbox_.Dropped(topic);
        ++dropped_;
        if (notice_)
            notice_("mqtt: " + Short(topic) + ": a retained message dropped: " + why);
    }
}

void MqttPublisher::PublishEvents() {
    for (bool again = true; again;) {
        again = false;
        for (MqttEventQueue::Event *event : events_.NextToSend(kSendWindow)) {
            int mid = -1;
            std::string why;
            const Sent sent = Send(Kind::Event, event->topic, event->payload, false, nullptr, &mid, why);
            if (sent == Sent::Yes) {
                event->mid = mid;
                continue;
            }
            if (sent == Sent::Never) {
                // The one message gives way (to a gap event naming it), and the queue goes on.
                NoteDroppedEvent(*event, why);
                events_.Refuse(event, why, UtcClockText());
                again = true;
            }
            break;
        }
    }
}

MqttPublisher::Status MqttPublisher::status() {
    std::lock_guard<std::mutex> hold(lock_);
    return {connected_,           events_.size(),         events_.notKept(), events_.dropped() + dropped_,
            outbox_.waiting(),    outbox_.waitingBytes(), handed_.size(),    handedBytes_,
            backoff_,             unprovenDrops_};
}

void MqttPublisher::Stop(std::chrono::milliseconds limit) {
    if (client_ == nullptr)
        return;
    if (looks_)
        looks_->StopAndWait();
    // What waits goes while the broker is there, up to the limit.
    const auto until = Clock::now() + limit;
    {
        std::unique_lock<std::mutex> hold(lock_);
        sweep_.End(); // the state goes now with what the broker has handed over so far
        long long none = -1;
        firstRound_.compare_exchange_strong(none, 0); // and with the looks there were, if none came
        // Events, and the last state: a clean stop leaves the broker with the site as it was.
        while (connected_ && (freshConnection_ || events_.size() > 0 || outbox_.waiting() > 0 || !handed_.empty()) &&
               Clock::now() < until) {
            Publish();
            wake_.wait_for(hold, std::chrono::milliseconds(20));
        }
        if (connected_)
            mosquitto_publish_v5(client_, nullptr, AvailabilityTopic(settings_.topicRoot).c_str(), 7, "offline", 1,
                                 true, nullptr);
        if (events_.size() > 0 && notice_)
            notice_("mqtt: " + std::to_string(events_.size()) +
                    " events not acknowledged by the broker at the stop (the journal has them)");
        if ((!handed_.empty() || outbox_.waiting() > 0) && notice_)
            notice_("mqtt: at the stop, " + std::to_string(handed_.size()) + " messages (" +
                    std::to_string(handedBytes_) + " bytes) handed to the broker and not answered, " +
                    std::to_string(outbox_.waiting()) + " retained messages (" +
                    std::to_string(outbox_.waitingBytes()) + " bytes) waiting behind them");
        if (!connected_ && unprovenDrops_ > 0 && notice_)
            notice_("mqtt: at the stop, not connected: " + std::to_string(unprovenDrops_) +
                    " connections dropped before they held; the next try was to wait " +
                    std::to_string(backoff_.count() / 1000) + " s");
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
