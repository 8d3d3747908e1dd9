/*
 * A single-threaded loopback server that acts as an MQTT broker. The constructor binds the socket
 * and starts Run on its own thread. Run polls the listener and every client, buffers each client's
 * bytes, and splits them into packets with TakePackets. Depending on the mode, each packet is
 * answered, ignored or cut off. Publish counts are kept under lock_ for the test thread to read,
 * and the destructor stops the loop by setting stopping_ and then joins the thread.
 */
#include "support/fake_mqtt_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kelnf::test {
namespace {

struct Client {
    int fd;
    std::string input;
};

void SendAll(int fd, const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, and
        // SendAll then gives up quietly.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

// The whole packets at the front of `input`, each as its first byte (type and flags) and body;
// false when the client sent what is no packet (it is closed then).
template <typename Take>
bool TakePackets(std::string &input, Take take) {
    for (;;) {
        if (input.size() < 2)
            return true;
        // The length is a base-128 number of up to four bytes after the first byte, each with a
        // continuation bit: 0xC1 0x02 gives 65 + 2*128 = 321, with the body starting at 3.
        std::size_t length = 0, multiplier = 1, at = 1;
        bool whole = false;
        while (at < input.size() && at < 5) {
            const auto byte = static_cast<unsigned char>(input[at++]);
            length += (byte & 127u) * multiplier;
            multiplier *= 128;
            if ((byte & 128u) == 0) {
                whole = true;
                break;
            }
        }
        if (!whole)
            return at < 5;
        // Anything above 16 MiB is refused rather than buffered.
        if (length > (1u << 24))
            return false;
        if (input.size() < at + length)
            return true;
        // take sees only the body; returning false from it closes the client.
        if (!take(static_cast<unsigned char>(input[0]), input.substr(at, length)))
            return false;
        input.erase(0, at + length);
    }
}

} // namespace

FakeMqttBroker::FakeMqttBroker(Mode mode) : mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port zero, from the zeroed address, lets the system pick a free port, which getsockname then
    // reads back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (listener_ >= 0)
            close(listener_);
        // On failure there is no thread and listening() reports false.
        listener_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
}

FakeMqttBroker::~FakeMqttBroker() {
    // Run looks at this flag each time poll returns, which is at least every 100 ms.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
}

std::map<std::string, int> FakeMqttBroker::publishes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return publishes_;
}

void FakeMqttBroker::Run() {
    std::vector<Client> clients;
    while (!stopping_) {
        std::vector<pollfd> watched{{listener_, POLLIN, 0}};
        for (const Client &client : clients)
            watched.push_back({client.fd, POLLIN, 0});
        // The 100 ms limit lets the loop see stopping_ even when nothing arrives.
        if (poll(watched.data(), watched.size(), 100) <= 0)
            continue;
        if ((watched[0].revents & POLLIN) != 0) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients.push_back({fd, {}});
                ++accepted_;
            }
        }
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].revents == 0)
                continue;
            // Entry zero of watched is the listener, so watched[i] belongs to clients[i-1];
            // clients accepted in this pass are not in watched and are only read from the next
            // pass on.
            Client &client = clients[i - 1];
            char buffer[65536];
            const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
            // A zero from recv is the peer closing and a negative one is an error, and both drop
            // the client.
            bool open = n > 0;
            if (open) {
                client.input.append(buffer, static_cast<std::size_t>(n));
                open = TakePackets(client.input, [&](unsigned first, const std::string &body) {
                    const unsigned type = first >> 4;
                    if (type == 1) { // CONNECT: success, no properties
                        SendAll(client.fd, std::string("\x20\x03\x00\x00\x00", 5));
                        if (mode_ == Mode::GarbageAfterConnack) {
                            SendAll(client.fd, std::string("\x00\x02\xde\xad", 4));
                            return false;
                        }
                    } else if (type == 3 && body.size() >= 2) { // PUBLISH: counted
                        // The topic length comes in two big-endian bytes: 0x00 0x05 followed by
                        // five bytes of topic gives 5.
                        const std::size_t length = (static_cast<unsigned char>(body[0]) << 8) |
                                                   static_cast<unsigned char>(body[1]);
                        {
                            std::lock_guard<std::mutex> hold(lock_);
                            // Counted in every mode, before deciding whether to answer.
                            ++publishes_[body.substr(2, length)];
                        }
                        const bool retained = (first & 1u) != 0, qos1 = ((first >> 1) & 3u) == 1;
                        if (mode_ == Mode::NeverAcknowledgesRetained && !retained && qos1 && body.size() >= 4 + length)
                            SendAll(client.fd, std::string("\x40\x02", 2) + body.substr(2 + length, 2)); // PUBACK
                    } else if (type == 12) { // PINGREQ
                        SendAll(client.fd, std::string("\xd0\x00", 2));
                    } else if (type == 14) { // DISCONNECT
                        return false;
                    }
                    return true;
                });
            }
            if (!open) {
                close(client.fd);
                // Marked rather than erased here, so the index mapping holds until the pass ends.
                client.fd = -1;
            }
        }
        std::erase_if(clients, [](const Client &client) { return client.fd < 0; });
    }
    for (const Client &client : clients)
        close(client.fd);
}

} // namespace kelnf::test
