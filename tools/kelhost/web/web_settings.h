// Where and how serve shows the site on the operators' page: the address it listens on, TLS,
// who may log in, and the page's own files. Read from a site's [web] table.
#pragma once

#include <string>

namespace kelhost {

struct WebSettings {
    bool enabled = false; // a [web] table is in the file
    std::string listen = "127.0.0.1:8080";
    std::string address = "127.0.0.1"; // listen, taken apart
    int port = 8080;                    // 0: one the system picks
    std::string certFile; // TLS: the page's certificate and its key, both or neither
    std::string keyFile;
    std::string usersFile;                         // required: there is no default user
    // The page's files, served from nowhere else; empty: the ones installed with kelhost
    // (share/kelnf/web beside its bin folder).
    std::string pageFolder;
    int idleMinutes = 15;  // a session unused this long ends
    int maxClients = 256;  // connections at once, live pages included
    int maxClientsPerPeer = 32; // from one IP address

    bool tls() const { return !certFile.empty(); }
    bool operator==(const WebSettings &) const = default;
};

} // namespace kelhost
