// Where and how serve publishes a site on an MQTT broker: the broker's URL, who serve is to it,
// TLS, and the topic tree's root. Read from a site's [mqtt] table or --mqtt.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelhost {

struct MqttSettings {
    std::string site;  // the site's name: in the default client id and topic root, and discovery
    std::string url; // "mqtt://host:1883", "mqtts://user@host"; empty: no broker
    bool tls = false;
    std::string host;
    int port = 0;
    std::string user;         // from the URL or user =; empty: none
    std::string passwordFile; // the password on its first line; never in the file itself
    std::string caFile;       // TLS: the CA that signed the broker's certificate (else the system's)
    std::string certFile;     // TLS: serve's own certificate and key, both or neither
    std::string keyFile;
    std::string clientId;    // default "kelnf-SITE"
    std::string topicRoot;   // default "kelnf/SITE"
    // Answers to a request's response topic go only under this, outside the topic root, so a
    // requester can never make serve publish a command or a state of its own tree.
    std::string replyPrefix = "kelnf-reply";
    int keepAliveSeconds = 30;
    std::size_t queueEvents = 10000; // events kept, in order, while the broker is gone
    bool discovery = false;          // Home Assistant discovery messages
    std::string discoveryPrefix = "homeassistant";

    bool operator==(const MqttSettings &) const = default;
};

constexpr int kMqttPort = 1883;
constexpr int kMqttTlsPort = 8883;

// Takes "mqtt://[user@]host[:port]" or "mqtts://..." apart into `settings` (url, tls, host,
// port, user). "" with the settings filled, or what is wrong.
std::string ParseMqttUrl(const std::string &url, MqttSettings &settings);

// "" or what is wrong with a topic root: levels of any text but '+', '#' and NUL, none empty.
std::string CheckTopicRoot(const std::string &root);

// Whether one topic tree holds the other: the levels of the shorter begin the longer. A level
// "+" in either stands for any one level (a root whose site is not yet known).
bool TopicTreesOverlap(const std::string &a, const std::string &b);

// The levels of a topic between its slashes, in order: "a/b" is {"a", "b"}.
std::vector<std::string> TopicLevels(const std::string &topic);

} // namespace kelhost
