// A broker that is no broker, for the faults the real one cannot be made to show: on a free
// loopback port it answers CONNECT with an MQTT 5 CONNACK and PINGREQ with PINGRESP, and then
// acknowledges no PUBLISH, or none that is retained (counting each by topic), or sends bytes no
// broker sends.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kelnf::test {

class FakeMqttBroker {
  public:
    enum class Mode {
        NeverAcknowledges,         // takes every PUBLISH and answers none
        NeverAcknowledgesRetained, // answers a PUBLISH only if it is not retained
        GarbageAfterConnack, // a CONNACK, then a packet of a type MQTT has not
    };
    explicit FakeMqttBroker(Mode mode);
    ~FakeMqttBroker();
    FakeMqttBroker(const FakeMqttBroker &) = delete;
    FakeMqttBroker &operator=(const FakeMqttBroker &) = delete;

    bool listening() const { return listener_ >= 0; }
    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_; }
    // PUBLISH packets taken, by topic.
    std::map<std::string, int> publishes() const;

  private:
    void Run();

    Mode mode_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::map<std::string, int> publishes_;
    std::thread thread_;
};

} // namespace kelnf::test
