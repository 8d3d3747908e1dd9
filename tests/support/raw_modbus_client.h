// A plain TCP connection to a Modbus server from a loopback address of its choosing, for bytes
// and behaviour no client library gives: garbage, frames cut short, answers never taken.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelnf::test {

// Bytes as they go on the wire.
using Frame = std::vector<uint8_t>;

// A Modbus TCP request with transaction `id` for `unit`.
inline Frame Request(uint16_t id, Frame pdu, uint8_t unit = 1) {
    pdu.insert(pdu.begin(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x00, 0x00, 0x00,
                             static_cast<uint8_t>(pdu.size() + 1), unit});
    return pdu;
}

inline const Frame kReadPoint45 = {0x04, 0x00, 0x2D, 0x00, 0x01};
inline const Frame kReadAllWeMay = {0x04, 0x00, 0x00, 0x00, 0x7D}; // 125 registers: the longest answer

class RawClient {
  public:
    explicit RawClient(int port, const char *from = "127.0.0.1", int receiveBuffer = 0)
        : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval patience{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        if (receiveBuffer > 0) // before connect, so the window offered stays small
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, from, &address.sin_addr);
        bool bound = bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected_ = bound && connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &size);
        name_ = std::string(from) + ":" + std::to_string(ntohs(local.sin_port));
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return connected_; }
    // As the server names it: "127.0.0.2:40112".
    const std::string &name() const { return name_; }

    bool Send(const Frame &bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Sends up to `count` reads of 125 registers without waiting: false once the server no
    // longer takes them (the buffers are full) or the connection is gone.
    bool SendReadsWithoutWaiting(int count) {
        const Frame read = Request(7, kReadAllWeMay);
        for (int i = 0; i < count; ++i)
            if (send(fd_, read.data(), read.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                static_cast<ssize_t>(read.size()))
                return false;
        return true;
    }
    // One whole answer, header and all; empty if none came within the receive limit.
    Frame Answer() {
        Frame answer(7);
        if (recv(fd_, answer.data(), 7, MSG_WAITALL) != 7)
            return {};
        const std::size_t rest = static_cast<std::size_t>((answer[4] << 8 | answer[5]) - 1);
        answer.resize(7 + rest);
        if (rest > 0 && recv(fd_, answer.data() + 7, rest, MSG_WAITALL) != static_cast<ssize_t>(rest))
            return {};
        return answer;
    }
    // The answer's PDU alone (function code onwards), checked to carry transaction `id` and
    // `unit`.
    Frame AnswerTo(uint16_t id, uint8_t unit = 1) {
        Frame answer = Answer();
        if (answer.size() < 8 || answer[0] != (id >> 8) || answer[1] != (id & 0xFF) || answer[6] != unit)
            return {};
        return Frame(answer.begin() + 7, answer.end());
    }
    // True once the server has closed the connection without sending a byte more, within the
    // receive limit.
    bool ClosedByServerSilently() {
        uint8_t byte = 0;
        const ssize_t got = recv(fd_, &byte, 1, 0);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }
    // True once the server has closed the connection, whatever it sent before, within the
    // receive limit.
    bool ClosedByServer() {
        uint8_t buffer[512];
        for (;;) {
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET))
                return true;
            if (got < 0)
                return false;
        }
    }
    // Input register `address` of unit 1 read over this connection; -1 if no answer came.
    int Input(int address) {
        if (!Send(Request(1, {0x04, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), 0x00, 0x01})))
            return -1;
        const Frame answer = AnswerTo(1);
        return answer.size() == 4 && answer[0] == 0x04 ? answer[2] << 8 | answer[3] : -1;
    }
    void Close() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    bool connected_ = false;
    std::string name_;
};

// Sixteen clients from four addresses (the most each may hold), taking every slot of a server
// with its default limits, each holding its own the way that used to keep a slot for minutes:
// silent, a frame begun and never ended, one read and no more, reads whose answers it never
// takes (a small receive window, its socket buffers filled).
inline std::vector<std::unique_ptr<RawClient>> HoldEverySlot(int port) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const char *from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        clients.push_back(std::make_unique<RawClient>(port, from)); // silent
        clients.push_back(std::make_unique<RawClient>(port, from));
        clients.back()->Send({0x00, 0x01, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x03}); // 253 bytes to come
        clients.push_back(std::make_unique<RawClient>(port, from));
        clients.back()->Send(Request(1, kReadPoint45)); // reads once, in a long while
        clients.push_back(std::make_unique<RawClient>(port, from, 4096));
        clients.back()->SendReadsWithoutWaiting(20000); // never takes an answer
    }
    return clients;
}

} // namespace kelnf::test
