// paho (tests/clients/mqtt_client.py) as a test's MQTT client: a subscriber whose every message
// is read as it comes, and one-shot publishes. It shares no code with serve.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/mqtt_broker.h"

namespace kelnf::test {

constexpr std::chrono::seconds kLongWait{120};

// Eventually, for a condition that reads every line a client printed so far: looked at less
// often, and waited for longer.
template <typename Condition>
inline bool Until(Condition condition, std::chrono::milliseconds limit = kLongWait) {
    return Eventually(condition, limit, std::chrono::milliseconds(50));
}

struct MqttMessage {
    std::string topic;
    bool retained = false;
    std::string payload, correlation;
};

// mqtt_client.py subscribed to `topics`: every message it prints, as it comes.
class MqttClient {
  public:
    MqttClient(int port, const std::vector<std::string> &topics, const std::vector<std::string> &options = {}) {
        std::vector<std::string> arguments = {"/usr/bin/python3", TEST_CLIENTS_DIR "/mqtt_client.py", "subscribe",
                                              "--port", std::to_string(port)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), topics.begin(), topics.end());
        process_ = std::make_unique<ChildProcess>(arguments);
    }
    // The broker took the subscription.
    bool Subscribed() { return process_->WaitForOutput("# subscribed", 0, kLongWait) >= 0; }
    // With --marker: every retained message has come.
    bool Ready() { return process_->WaitForOutput("# ready", 0, kLongWait) >= 0; }

    std::vector<MqttMessage> Messages() const {
        std::vector<MqttMessage> messages;
        for (const std::string &line : process_->OutputLines()) {
            if (line.empty() || line[0] == '#')
                continue;
            MqttMessage message;
            std::size_t at = 0;
            auto field = [&] {
                const std::size_t tab = line.find('\t', at);
                std::string text = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
                at = tab == std::string::npos ? line.size() : tab + 1;
                return text;
            };
            message.topic = field();
            message.retained = field() == "1";
            message.payload = field();
            message.correlation = field();
            messages.push_back(std::move(message));
        }
        return messages;
    }
    std::vector<MqttMessage> On(const std::string &topic) const {
        std::vector<MqttMessage> on;
        for (MqttMessage &message : Messages())
            if (message.topic == topic)
                on.push_back(std::move(message));
        return on;
    }
    // Waits for a message on `topic` whose payload holds every one of `pieces` ("" matches only
    // an empty payload).
    bool WaitFor(const std::string &topic, const std::vector<std::string> &pieces,
                 std::chrono::milliseconds limit = kLongWait) {
        return Until([&] { return Has(topic, pieces); }, limit);
    }
    bool Has(const std::string &topic, const std::vector<std::string> &pieces) const {
        for (const MqttMessage &message : On(topic)) {
            bool all = true;
            for (const std::string &piece : pieces)
                all = all && (piece.empty() ? message.payload.empty() : message.payload.find(piece) != std::string::npos);
            if (all)
                return true;
        }
        return false;
    }
    std::string Transcript() const { return "--- client\n" + process_->Transcript(); }

  private:
    std::unique_ptr<ChildProcess> process_;
};

// One QoS 1 message by mqtt_client.py (MQTT 5); true once the broker answered it.
inline bool Publish(int port, const std::vector<std::string> &options, const std::string &topic,
             const std::string &payload, std::string *transcript = nullptr) {
    std::vector<std::string> arguments = {"/usr/bin/python3", TEST_CLIENTS_DIR "/mqtt_client.py", "publish", "--port",
                                          std::to_string(port)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(topic);
    arguments.push_back(payload);
    return RunToEnd(arguments, transcript);
}

} // namespace kelnf::test
