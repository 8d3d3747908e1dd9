/*
 * Builds a mosquitto configuration in the broker's folder, with @PORT@ and @TLS_PORT@ marks for
 * its listeners. It fills the marks with picked ports and starts the broker, picking again only
 * when the log says the address was in use. Start and Kill replace the child process while the
 * written configuration stays, so each restart uses the same ports. Kill keeps each run's log in
 * earlier_ for Transcript.
 */
#include "support/mqtt_broker.h"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <string>
#include <utility>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelnf::test {
namespace {

void WriteText(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::trunc);
    file << text;
}

} // namespace

// The address is zeroed, so bind asks for port 0 and the system picks one, which getsockname reads
// back. The port is free again after close, not held, and 0 comes back if bind or getsockname
// failed.
int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool RunToEnd(const std::vector<std::string> &arguments, std::string *transcript) {
    ChildProcess program(arguments);
    // Closing its input lets a program that reads standard input see its end instead of waiting.
    program.CloseInput();
    const int status = program.Wait(std::chrono::seconds(60));
    if (transcript != nullptr)
        *transcript += program.Transcript();
    // A negative status from Wait counts as not having ended.
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string MakeCertificateAuthority(const TemporaryFolder &folder, const std::string &name) {
    const std::string key = folder.Path((name + ".key").c_str()), certificate = folder.Path((name + ".crt").c_str());
    const bool made = RunToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", certificate, "-days",
                                "2", "-subj", "/CN=" + name});
    // The key is written unencrypted (-nodes) as NAME.key, which the TLS setup below passes to
    // openssl as broker-ca.key.
    return made ? certificate : "";
}

MqttBroker::MqttBroker(MqttBrokerOptions options) : options_(std::move(options)) {
    // Run as root, mosquitto would become the user "mosquitto", who cannot read this folder. No
    // bound on messages queued or in flight to a client: a message goes out to its subscribers as
    // it comes, and a slow reader never has one dropped.
    std::string config = "user root\nper_listener_settings false\nlog_dest stderr\nlog_type all\n"
                         "max_queued_messages 1000000\nmax_inflight_messages 0\n";
    config += "listener @PORT@ 127.0.0.1\n";
    if (options_.users.empty()) {
        config += "allow_anonymous true\n";
    } else {
        const std::string passwords = folder_.Path("passwords");
        bool first = true;
        for (const auto &[user, password] : options_.users) {
            std::vector<std::string> command = {"/usr/bin/mosquitto_passwd", "-b"};
            // Only the first user's call has -c, which creates the file; later calls add to it.
            // With users {a, b}, the map's order gives a the -c.
            if (first)
                command.push_back("-c");
            first = false;
            for (const std::string &argument : {passwords, user, password})
                command.push_back(argument);
            RunToEnd(command);
        }
        config += "allow_anonymous false\npassword_file " + passwords + "\n";
    }
    if (!options_.acl.empty()) {
        WriteText(folder_.Path("acl"), options_.acl);
        config += "acl_file " + folder_.Path("acl") + "\n";
    }
    if (options_.tls) {
        caFile_ = MakeCertificateAuthority(folder_, "broker-ca");
        const std::string key = folder_.Path("server.key"), request = folder_.Path("server.csr"),
                          certificate = folder_.Path("server.crt"), extensions = folder_.Path("server.ext");
        WriteText(extensions, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        RunToEnd({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", key, "-out", request, "-subj", "/CN=localhost"});
        RunToEnd({"/usr/bin/openssl", "x509", "-req", "-in", request, "-CA", caFile_, "-CAkey",
                  folder_.Path("broker-ca.key"), "-CAcreateserial", "-out", certificate, "-days", "2", "-extfile",
                  extensions});
        config += "listener @TLS_PORT@ 127.0.0.1\ncafile " + caFile_ + "\ncertfile " +
                  certificate + "\nkeyfile " + key + "\n";
    }
    if (options_.persistent) {
        std::filesystem::create_directory(folder_.Path("store"));
        // Saved on every change, so a kill loses as little as the broker can.
        config += "persistence true\npersistence_location " + folder_.Path("store") +
                  "/\nautosave_on_changes true\nautosave_interval 1\n";
    }
    config += options_.extra;
    config_ = folder_.Path("mosquitto.conf");
    // Free ports, two never the same; mosquitto cannot be told to take any and say which, so a
    // port another test took between the pick and the broker's bind is picked again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        // Both ports were released after picking, so the system may hand back the same one; the
        // TLS port is picked again until it differs.
        do
            tlsPort_ = options_.tls ? FreeLoopbackPort() : 0;
        while (options_.tls && tlsPort_ == port_);
        std::string withPorts = config;
        for (const auto &[mark, port] : {std::pair<std::string, int>{"@PORT@", port_}, {"@TLS_PORT@", tlsPort_}})
            if (const std::size_t at = withPorts.find(mark); at != std::string::npos)
                withPorts.replace(at, mark.size(), std::to_string(port));
        WriteText(config_, withPorts);
        // Any other failure ends the loop at once, and after five in-use failures running_ stays
        // false.
        if (Start() || process_->Transcript().find("Address already in use") == std::string::npos)
            break;
    }
}

MqttBroker::~MqttBroker() { Kill(); }

void MqttBroker::Kill() {
    if (!process_)
        return;
    process_->Signal(SIGKILL);
    // Waiting reaps the killed broker before its log is kept and the pointer dropped.
    process_->Wait(std::chrono::seconds(60));
    earlier_ += process_->Transcript();
    process_.reset();
    running_ = false;
}

bool MqttBroker::Start() {
    // Any running broker is killed first, so two brokers never hold the ports at once.
    Kill();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", config_});
    // It says so once every listener is open.
    running_ = process_->WaitForError("mosquitto version", 0, std::chrono::seconds(60)) >= 0 &&
               process_->WaitForError(" running", 0, std::chrono::seconds(60)) >= 0;
    return running_;
}

bool MqttBroker::WaitForLog(const std::string &text) {
    return process_ && process_->WaitForError(text, 0, std::chrono::seconds(60)) >= 0;
}

std::string MqttBroker::Transcript() const {
    return "--- broker\n" + earlier_ + (process_ ? process_->Transcript() : "");
}

} // namespace kelnf::test
