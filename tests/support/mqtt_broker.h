// Debian's mosquitto broker for one test, on free loopback ports, its configuration in a folder
// of its own: users from a password file, an ACL, a TLS listener with a CA made here, a
// persistent store, and any further lines (a bridge). It can be killed (-9) and started again
// on the same ports.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temporary_folder.h"

namespace kelnf::test {

struct MqttBrokerOptions {
    std::map<std::string, std::string> users; // user -> password; none: anyone may connect
    std::string acl;                          // an ACL file's text; empty: none
    bool tls = false;                         // a second listener, TLS with a certificate for 127.0.0.1
    bool persistent = false;                  // a store saved on every change, read at the next start
    std::string extra;                        // further configuration lines
};

// A free TCP port on the loopback, as the system picks one.
int FreeLoopbackPort();

// Runs a program to its end; true if it ended with status 0. What it said goes to `transcript`.
bool RunToEnd(const std::vector<std::string> &arguments, std::string *transcript = nullptr);

// A CA of its own (a key and a self-signed certificate) in `folder` as NAME.key and NAME.crt;
// the certificate's path, or "" if openssl failed.
std::string MakeCertificateAuthority(const TemporaryFolder &folder, const std::string &name);

class MqttBroker {
  public:
    explicit MqttBroker(MqttBrokerOptions options = {});
    ~MqttBroker();
    MqttBroker(const MqttBroker &) = delete;
    MqttBroker &operator=(const MqttBroker &) = delete;

    bool running() const { return running_; }
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    const std::string &caFile() const { return caFile_; } // the CA that signed the TLS listener's certificate
    const TemporaryFolder &folder() const { return folder_; }
    std::string storeFile() const { return folder_.Path("store/mosquitto.db"); }

    void Kill(); // SIGKILL: no store saved, no will withheld
    bool Start(); // on the same ports; true once it listens
    // True once the broker's log has a line holding `text` (from this start on).
    bool WaitForLog(const std::string &text);
    std::string Transcript() const;

  private:
    TemporaryFolder folder_;
    MqttBrokerOptions options_;
    int port_ = 0, tlsPort_ = 0;
    std::string config_, caFile_;
    std::unique_ptr<ChildProcess> process_;
    bool running_ = false;
    std::string earlier_; // the logs of earlier starts
};

} // namespace kelnf::test
