/*
 * Reads a site file's [web] table into WebSettings, one TableReader reader per key, with each
 * wrong value recorded in Mistakes and that setting left as it was. Every reader is registered
 * first and runs only inside reader.Read. The checks between keys come after Read, because they
 * use the map of which keys were present: users_file is required, and cert_file and key_file must
 * be given together.
 */
#include "kelhost/config/web_table.h"

#include <sys/stat.h>

#include <vector>

#include "kelhost/modbus/modbus_endpoint.h"
#include "kelhost/web/web_users.h"

namespace kelhost::site_file {

void ReadWebTable(const toml::node &node, WebSettings &settings, Mistakes &mistakes) {
    // Anything but a table, such as web = "x", gets one mistake and nothing else is read.
    const toml::table *table = node.as_table();
    if (table == nullptr) {
        mistakes.Add(LineOf(node), "web must be a table, [web], not " + TypeName(node));
        return;
    }
    // Marked on as soon as [web] is a table, even if some of its keys turn out wrong.
    settings.enabled = true;
    TableReader reader(mistakes, "web");
    reader.On("listen", [&](const toml::node &value) {
        reader.Endpoint(value, "listen", settings.listen, settings.address, settings.port);
    });
    auto file = [&](const char *key, std::string &path) {
        // key is copied into each reader because file() returns long before Read calls that
        // reader.
        reader.On(key, [&, key](const toml::node &value) { reader.ReadableFile(value, key, path); });
    };
    file("cert_file", settings.certFile);
    file("key_file", settings.keyFile);
    reader.On("users_file", [&](const toml::node &value) {
        std::string text;
        if (!reader.String(value, "users_file", text))
            return;
        std::vector<WebUser> users;
        std::string error;
        // The users file is read now, so an unreadable file or an empty one shows at check time
        // and not when the page first starts.
        if (!ReadWebUsers(text, users, error))
            reader.Wrong(value, "users_file " + error);
        else if (users.empty())
            reader.Wrong(value, "users_file " + Quoted(text) +
                                    " holds no user: add one with kelhost web-user add " + text + " NAME --role ROLE");
        else
            settings.usersFile = text;
    });
    reader.On("page_folder", [&](const toml::node &value) {
        std::string text;
        if (!reader.String(value, "page_folder", text))
            return;
        struct stat status {};
        // An empty text is rejected before stat is called; stat must succeed and name a directory,
        // not a regular file.
        if (text.empty() || ::stat(text.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            reader.Wrong(value, "page_folder " + Quoted(text) + " is no folder");
        else
            settings.pageFolder = text;
    });
    reader.On("idle_minutes", [&](const toml::node &value) {
        long long minutes = 0;
        // 1 to 24 * 60, from one minute up to a day.
        if (reader.IntegerIn(value, "idle_minutes", 1, 24 * 60, minutes))
            settings.idleMinutes = static_cast<int>(minutes);
    });
    reader.On("max_clients", [&](const toml::node &value) {
        long long clients = 0;
        if (reader.IntegerIn(value, "max_clients", 1, 10000, clients))
            settings.maxClients = static_cast<int>(clients);
    });
    reader.On("max_clients_per_address", [&](const toml::node &value) {
        long long clients = 0;
        if (reader.IntegerIn(value, "max_clients_per_address", 1, 10000, clients))
            settings.maxClientsPerPeer = static_cast<int>(clients);
    });
    const std::map<std::string, int> lines = reader.Read(*table, "[web]");
    // lines holds every key that was present, even one whose value was rejected, so a wrong
    // users_file gets only its own mistake, not a second one for being missing.
    if (lines.count("users_file") == 0)
        reader.Wrong(node, "users_file is missing: the page has no default user; make the file with "
                           "kelhost web-user add FILE NAME --role ROLE");
    // Compares presence: cert_file alone gives counts of 1 and 0 and a mistake, while both or
    // neither pass.
    if (lines.count("cert_file") != lines.count("key_file"))
        reader.Wrong(node, "cert_file and key_file go together: a certificate is no use without its key");
}

} // namespace kelhost::site_file
