/*
 * Reads the [mqtt] table into MqttSettings, with one handler per key on a TableReader, then checks
 * the keys against each other once the whole table is read. The url handler fills the settings
 * through ParseMqttUrl. user and reply_prefix are first held in locals so they can be weighed
 * against the url's user and against the topic root and discovery prefix, whatever order the keys
 * come in. The defaults that name the site are left to FillMqttDefaults, which runs once the
 * site's name is known.
 */
#include "kelhost/config/mqtt_table.h"

namespace kelhost::site_file {

void ReadMqttTable(const toml::node &node, MqttSettings &settings, Mistakes &mistakes) {
    const toml::table *table = node.as_table();
    if (table == nullptr) {
        mistakes.Add(LineOf(node), "mqtt must be a table, [mqtt], not " + TypeName(node));
        return;
    }
    TableReader reader(mistakes, "mqtt");
    // The url may carry a user of its own, so the key's user is held here and compared only after
    // both handlers have run.
    std::string user;
    int userLine = 0;
    reader.On("url", [&](const toml::node &value) {
        std::string url;
        if (!reader.String(value, "url", url))
            return;
        if (std::string why = ParseMqttUrl(url, settings); !why.empty())
            reader.Wrong(value, "url " + why);
    });
    reader.On("user", [&](const toml::node &value) {
        if (reader.String(value, "user", user) && user.empty())
            reader.Wrong(value, "user is empty: leave the key out to connect without one");
        // The line is kept even when the value is not a string, so later messages can point at the
        // key.
        userLine = LineOf(value);
    });
    // Each key's handler passes the value and the settings field to fill to ReadableFile. key is
    // captured by value because it is a parameter of this outer call.
    auto file = [&](const char *key, std::string &path) {
        reader.On(key, [&, key](const toml::node &value) { reader.ReadableFile(value, key, path); });
    };
    file("password_file", settings.passwordFile);
    file("ca_file", settings.caFile);
    file("cert_file", settings.certFile);
    file("key_file", settings.keyFile);
    reader.On("client_id", [&](const toml::node &value) {
        std::string id;
        if (!reader.String(value, "client_id", id))
            return;
        // A client id must hold 1 to 256 bytes. A bad one leaves clientId empty, so
        // FillMqttDefaults later puts in "kelnf-SITE".
        if (id.empty() || id.size() > 256)
            reader.Wrong(value, "client_id must hold 1 to 256 bytes");
        else
            settings.clientId = id;
    });
    // The first levels of a tree of topics: no wildcard, no empty level.
    auto topicLevels = [&](const char *key, std::string &levels) {
        reader.On(key, [&, key](const toml::node &value) {
            std::string text;
            if (!reader.String(value, key, text))
                return;
            if (std::string why = CheckTopicRoot(text); !why.empty())
                reader.Wrong(value, std::string(key) + " " + why);
            else
                levels = text;
        });
    };
    topicLevels("topic_root", settings.topicRoot);
    std::string replyPrefix;
    // reply_prefix is read into a local, so settings.replyPrefix keeps its default unless the
    // chosen prefix passes the overlap checks at the end.
    topicLevels("reply_prefix", replyPrefix);
    reader.On("keep_alive", [&](const toml::node &value) {
        long long seconds = 0;
        if (reader.IntegerIn(value, "keep_alive", 5, 3600, seconds))
            settings.keepAliveSeconds = static_cast<int>(seconds);
    });
    reader.On("queue", [&](const toml::node &value) {
        long long events = 0;
        if (reader.IntegerIn(value, "queue", 100, 1000000, events))
            settings.queueEvents = static_cast<std::size_t>(events);
    });
    reader.On("discovery", [&](const toml::node &value) {
        if (!value.is_boolean())
            reader.WrongType(value, "discovery", "true or false");
        else
            settings.discovery = value.as_boolean()->get();
    });
    topicLevels("discovery_prefix", settings.discoveryPrefix);
    const std::map<std::string, int> lines = reader.Read(*table, "[mqtt]");
    if (lines.count("url") == 0) {
        reader.Wrong(node, "url is missing: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
        // Without a url the checks between keys below would only add noise, so they are skipped.
        return;
    }
    if (!user.empty()) {
        // A conflicting user is reported, and the key's user still replaces the url's, so later
        // checks see one user.
        if (!settings.user.empty() && settings.user != user)
            mistakes.Add(userLine, "mqtt: user " + Quoted(user) + " is not the URL's " + Quoted(settings.user));
        settings.user = user;
    }
    const bool tlsFiles = lines.count("ca_file") + lines.count("cert_file") + lines.count("key_file") > 0;
    // TLS files are faulted only once the settings hold a url that is not mqtts, so a url that was
    // never set does not also raise this.
    if (!settings.url.empty() && !settings.tls && tlsFiles)
        reader.Wrong(node, "ca_file, cert_file and key_file are for TLS: the url begins mqtts://");
    if (lines.count("cert_file") != lines.count("key_file"))
        reader.Wrong(node, "cert_file and key_file go together: a certificate is no use without its key");
    if (!settings.passwordFile.empty() && settings.user.empty())
        reader.Wrong(node, "password_file without a user: give user, or the url's user@");
    // Answers to requests must never land among serve's own topics (or Home Assistant's).
    const std::string prefix = replyPrefix.empty() ? settings.replyPrefix : replyPrefix;
    // The overlap message points at reply_prefix if it was given, else at topic_root, else at the
    // table itself.
    const int prefixLine = lines.count("reply_prefix") != 0 ? lines.at("reply_prefix")
                           : lines.count("topic_root") != 0 ? lines.at("topic_root")
                                                             : LineOf(node);
    // The site's name is not known here: the default root's second level stands for any.
    const std::string root = settings.topicRoot.empty() ? "kelnf/+" : settings.topicRoot;
    if (TopicTreesOverlap(prefix, root))
        mistakes.Add(prefixLine, "mqtt: reply_prefix " + Quoted(prefix) + " overlaps the topic root " +
                                     (settings.topicRoot.empty() ? "kelnf/SITE" : Quoted(root)) +
                                     ": answers to requests would land among serve's own topics");
    else if (settings.discovery && TopicTreesOverlap(prefix, settings.discoveryPrefix))
        mistakes.Add(prefixLine, "mqtt: reply_prefix " + Quoted(prefix) + " overlaps the discovery prefix " +
                                     Quoted(settings.discoveryPrefix));
    else
        settings.replyPrefix = prefix;
}

// Called after the whole file is read and only when a url was set. site is always overwritten,
// while client_id and topic_root are filled only where [mqtt] left them empty.
void FillMqttDefaults(const std::string &siteName, MqttSettings &settings) {
    settings.site = siteName;
    if (settings.clientId.empty())
        settings.clientId = "kelnf-" + siteName;
    if (settings.topicRoot.empty())
        settings.topicRoot = "kelnf/" + siteName;
}

} // namespace kelhost::site_file
