/*
 * Parses broker URLs, checks topic roots and compares topic trees. ParseMqttUrl works on a copy of
 * the settings and assigns it back only when every check passes, so any error leaves the caller's
 * settings unchanged. Errors come back as text naming the bad URL, and the empty string means
 * success. TopicLevels splits on every slash and keeps empty levels, and TopicTreesOverlap builds
 * on it.
 */
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "kelhost/mqtt/mqtt_settings.h"

namespace kelhost {

std::string ParseMqttUrl(const std::string &url, MqttSettings &settings) {
    MqttSettings parsed = settings;
    std::string rest;
    // rfind from position 0 is a prefix test; the scheme must be lowercase.
    if (url.rfind("mqtt://", 0) == 0) {
        parsed.tls = false;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        parsed.tls = true;
        rest = url.substr(8);
    } else {
        return "\"" + url + "\" is not an MQTT URL: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (rest.find('/') != std::string::npos || rest.find('?') != std::string::npos)
        return "\"" + url + "\" has a path: the topic root is set with topic_root";
    // The last '@' splits user from host, so the user part may itself hold an '@'.
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
        const std::string user = rest.substr(0, at);
        if (user.find(':') != std::string::npos)
            return "\"" + url + "\" holds a password: give it in a password file";
        if (user.empty())
            return "\"" + url + "\" has an empty user before '@'";
        parsed.user = user;
        rest = rest.substr(at + 1);
    }
    // Without brackets or a colon, all of `rest` is the host and the port stays empty.
    std::string host = rest, port;
    // Brackets keep the colons inside an IPv6 address from being read as the port separator.
    if (!rest.empty() && rest.front() == '[') { // [::1]:1883
        const std::size_t close = rest.find(']');
        if (close == std::string::npos)
            return "\"" + url + "\" opens an IPv6 address with '[' and does not close it";
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                return "\"" + url + "\" has text after its IPv6 address";
            port = rest.substr(close + 2);
        }
    } else if (const std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        // "host:1883" splits into "host" and "1883".
        port = rest.substr(colon + 1);
    }
    if (host.empty())
        return "\"" + url + "\" names no host";
    // The default port depends on the scheme, and an explicit port below overrides it.
    parsed.port = parsed.tls ? kMqttTlsPort : kMqttPort;
    // "host:" leaves the port empty but ends in a colon, so it reaches the check and fails there.
    if (!port.empty() || (rest.size() > 0 && rest.back() == ':')) {
        char *end = nullptr;
        const long number = std::strtol(port.c_str(), &end, 10);
        // strtol must consume the whole text: "18x3" fails on `end`, while "0" and "70000" fail on
        // range.
        if (port.empty() || *end != '\0' || number < 1 || number > 65535)
            return "\"" + url + "\" has port \"" + port + "\": a port is 1 to 65535";
        parsed.port = static_cast<int>(number);
    }
    parsed.host = host;
    parsed.url = url;
    // This is the only write to the caller's settings.
    settings = parsed;
    return "";
}

std::string CheckTopicRoot(const std::string &root) {
    if (root.empty())
        return "is empty";
    // std::string::find can look for an embedded NUL, which a C string could not hold.
    if (root.find_first_of("+#") != std::string::npos || root.find('\0') != std::string::npos)
        return "\"" + root + "\" holds a wildcard ('+' or '#')";
    if (root.front() == '/' || root.back() == '/' || root.find("//") != std::string::npos)
        return "\"" + root + "\" has an empty level (a '/' at an end, or two together)";
    // The length cap is checked only after the shape checks.
    if (root.size() > 1000)
        return "is longer than 1000 bytes";
    return "";
}

// The result always has at least one level: "" gives {""} and "a/" gives {"a", ""}.
std::vector<std::string> TopicLevels(const std::string &topic) {
    std::vector<std::string> levels;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = topic.find('/', from);
        levels.push_back(topic.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos)
            return levels;
        from = slash + 1;
    }
}

bool TopicTreesOverlap(const std::string &a, const std::string &b) {
    const std::vector<std::string> left = TopicLevels(a), right = TopicLevels(b);
    const std::size_t common = std::min(left.size(), right.size());
    // Only the shared leading levels are compared: "kelnf/+" overlaps "kelnf/site/x", while "a/b"
    // and "a/c" do not.
    for (std::size_t i = 0; i < common; ++i)
        if (left[i] != right[i] && left[i] != "+" && right[i] != "+")
            return false;
    return true;
}

} // namespace kelhost
