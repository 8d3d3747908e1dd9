// A site on an MQTT broker, as one output of serve: each panel's words as retained state, its
// feed as QoS 1 events in order, its link, the gateway's availability (with "offline" as its last
// will), and commands taken from the broker. libmosquitto's own thread does the network; this
// output's thread turns looks into messages; the look loop only queues. While the broker is gone
// serve runs on: events wait in a bounded queue and go, in order, once it is back, and the state
// is published again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelhost/gateway/queued_output.h"
#include "kelhost/gateway/look_output.h"
#include "kelhost/model/image_snapshot.h"
#include "kelhost/mqtt/mqtt_event_queue.h"
#include "kelhost/mqtt/mqtt_retained_sweep.h"
#include "kelhost/mqtt/mqtt_settings.h"
#include "kelhost/mqtt/mqtt_state_outbox.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace kelhost {

// A command from the broker for a panel: "acknowledge", "silence" or "reset". Runs on the
// publisher's command thread; returns the status ("done", "failed", "refused"), the driver's
// result and the operator's line. `refusal` not empty: the request itself is refused (its
// response topic, its size) and nothing is sent to the panel; the runner records why.
struct MqttCommandAnswer {
    std::string status;
    int32_t result = 0;
    std::string text;
};
using MqttCommandRunner = std::function<MqttCommandAnswer(const std::string &panel, const std::string &command,
                                                           const std::string &refusal)>;
using MqttNotice = std::function<void(const std::string &text)>;

class MqttPublisher : public LookOutput {
  public:
    MqttPublisher(MqttSettings settings, MqttCommandRunner runner, MqttNotice notice);
    ~MqttPublisher() override; // Stop
    MqttPublisher(const MqttPublisher &) = delete;
    MqttPublisher &operator=(const MqttPublisher &) = delete;

    // Reads the password file, sets up the client and begins to connect; a broker that cannot
    // be reached is tried again, with backoff, for as long as serve runs. False with `error` for
    // what no retry would mend (a password file that cannot be read, TLS files refused).
    bool Start(std::string &error);
    void Take(const PanelLook &look) override;
    void TakeRound(const std::vector<PanelLook> &looks) override;
    bool Alive(std::chrono::steady_clock::duration limit) override;
    // Publishes what waits (up to `limit`), says "offline", and disconnects.
    void Stop(std::chrono::milliseconds limit);
    // Stop, giving what waits 2 s.
    void End() override { Stop(std::chrono::seconds(2)); }

    struct Status {
        bool connected;
        std::size_t waiting;  // events not yet acknowledged by the broker
        uint64_t notKept;     // events past the bound, each told of by a gap event
        uint64_t dropped;     // messages the broker can never take, each told of by a printed line
        std::size_t stateWaiting;      // retained messages waiting in serve, one per topic at most
        std::size_t stateWaitingBytes; // their topics and payloads
        std::size_t handed;            // messages handed to libmosquitto, not yet answered by the broker
        std::size_t handedBytes;       // their topics and payloads: kMostHandedBytes at most, but one
        std::chrono::milliseconds backoff; // the next wait before connecting again
        uint64_t unprovenDrops;        // connections lost before they held, since the last that held
    };
    Status status();

  private:
    struct PanelState {
        ImageSnapshot image; // as the last look had it
        uint8_t activity = 0;
        std::map<std::string, uint16_t> words;   // every word not zero, as published
        std::map<std::string, std::string> text; // the last record's text for each word
        std::map<std::string, std::string> time; // when each word changed
        std::set<std::string> dirty;             // words to publish (a zero one clears)
        std::shared_ptr<const KnownWords> restored; // words served from before, not yet confirmed
        std::set<std::string> discovered;        // points and trouble entries told to Home Assistant
        bool linkOk = true, linkKnown = false, linkDirty = false;
        std::string linkText, linkTime;
        uint64_t lastSequence = 0;
    };
    struct Command {
        std::string panel, command, responseTopic, correlation, refusal;
    };
    // A message handed to libmosquitto and not yet answered by the broker, by its mid.
    enum class Kind { Event, State, Answer };
    struct Handed {
        Kind kind;
        std::string topic;
        std::size_t bytes;
    };
    enum class Sent { Yes, Later, Never };

    // One batch of looks (none, every 20 ms) on the output's own thread: absorbed, then what the
    // broker may take published.
    void WriteLooks(std::vector<PanelLook> &looks);
    // The output's thread is to publish now rather than at its next turn.
    void Wake();
    void RunNetwork();
    void Absorb(const PanelLook &look);
    void Publish(); // under lock_
    void PublishState(); // under lock_
    // A new connection's state: what the broker held and serve does not cleared, then everything
    // serve holds published again. Under lock_.
    void PublishOnConnecting();
    void PutEverythingAgain(); // the whole state and discovery into the outbox; under lock_
    // A message the sweep or Home Assistant's status takes; false for the rest (commands).
    bool TakeNonCommand(const mosquitto_message &message);
    void PublishEvents(); // under lock_
    // Hands a QoS 1 message to libmosquitto within the bound of bytes handed over. Never: the
    // broker can never take it (`why`); Later: not now (no room, no connection).
    Sent Send(Kind kind, const std::string &topic, const std::string &payload, bool retain,
              const mosquitto_property *properties, int *mid, std::string &why); // under lock_
    void Answer(const Command &command, const MqttCommandAnswer &answer);
    void Answered(int mid, int reasonCode); // the broker's PUBACK; under lock_
    void SayConnected();                     // under lock_
    void NoteDroppedEvent(const MqttEventQueue::Event &event, const std::string &why);
    void RunCommands();
    static void OnConnect(mosquitto *client, void *self, int rc, int flags, const mosquitto_property *properties);
    static void OnDisconnect(mosquitto *client, void *self, int rc, const mosquitto_property *properties);
    static void OnPublish(mosquitto *client, void *self, int mid, int rc, const mosquitto_property *properties);
    static void OnMessage(mosquitto *client, void *self, const mosquitto_message *message,
                          const mosquitto_property *properties);
    static void OnSubscribe(mosquitto *client, void *self, int mid, int count, const int *granted,
                            const mosquitto_property *properties);

    MqttSettings settings_;
    MqttCommandRunner runner_;
    MqttNotice notice_;
    mosquitto *client_ = nullptr;
    std::unique_ptr<QueuedOutput<PanelLook>> looks_; // from Start
    std::thread commander_, network_;
    std::atomic<bool> stopping_{false};

    std::mutex lock_; // the state below, shared with libmosquitto's callbacks
    std::condition_variable wake_;
    bool connected_ = false;
    std::atomic<uint64_t> connections_{0}; // connections made, for the network thread's notices
    bool freshConnection_ = false; // connected since the last Publish: everything goes again
    std::string lastProblem_;      // said once until it changes or the connection comes
    std::chrono::milliseconds backoff_{1000};
    std::chrono::steady_clock::time_point connectedAt_;
    bool proven_ = false;        // this connection held: the broker acknowledged a message
    uint64_t unprovenDrops_ = 0; // connections lost before they held, since one that held
    std::map<int, Handed> handed_;
    std::size_t handedBytes_ = 0;
    uint64_t dropped_ = 0; // state and answers the broker can never take (events: events_.dropped())
    MqttStateOutbox outbox_;
    std::map<std::string, PanelState> panels_;
    std::set<std::string> retainedAtBroker_; // word topics published not zero
    MqttRetainedSweep sweep_;     // what the broker held of serve's tree when this connection came
    int sweepSubscription_ = -1;  // the mid of its SUBSCRIBE
    bool sweepMarkerSent_ = false; // "online" went as the sweep's marker
    bool publishAgain_ = false;   // Home Assistant came online: discovery and state go again
    // The first round's looks, once given (-1 before), and the looks absorbed so far: until the
    // first round is in, serve does not know what it holds, and clears nothing.
    std::atomic<long long> firstRound_{-1};
    long long absorbed_ = 0;
    MqttEventQueue events_;
    std::deque<Command> commands_;
    uint64_t commandsNotTaken_ = 0; // since the queue of commands was last full: said once, then counted
};

} // namespace kelhost
