#include "kelhost/modbus/modbus_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "kelhost/modbus/modbus_request.h"

namespace kelhost {
namespace {

std::string PeerName(int fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0)
        return "(unknown)";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Why a client's receive ended, for the operator.
std::string EndReason(int error) {
    switch (error) {
    case ECONNRESET:
        return "closed by the client";
    case ETIMEDOUT:
        return "a frame cut short, or nothing sent for the idle limit";
    case EMBBADDATA:
    case EMBMDATA:
        return "a frame too long";
    default:
        return modbus_strerror(error);
    }
}

struct ModbusContext {
    modbus_t *context;
    modbus_mapping_t *mapping;
    ~ModbusContext() {
        if (mapping != nullptr)
            modbus_mapping_free(mapping);
        if (context != nullptr)
            modbus_free(context);
    }
};

} // namespace

bool ParseModbusEndpoint(const std::string &text, std::string &address, int &port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = text.substr(0, colon);
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1)
        return false;
    const char *first = text.data() + colon + 1, *last = text.data() + text.size();
    int number = -1;
    auto [end, ec] = std::from_chars(first, last, number);
    if (first == last || ec != std::errc() || end != last || number < 0 || number > 65535)
        return false;
    address = host;
    port = number;
    return true;
}

ModbusServer::ModbusServer(ModbusServerSettings settings, TagWriter writer, ServerNotice notice)
    : settings_(std::move(settings)), writer_(std::move(writer)), notice_(std::move(notice)) {}

ModbusServer::~ModbusServer() {
    Stop();
    if (listenContext_ != nullptr)
        modbus_free(listenContext_);
}

bool ModbusServer::Listen(std::string &error) {
    std::string endpoint = settings_.address + ":" + std::to_string(settings_.port);
    modbus_t *context = modbus_new_tcp(settings_.address.c_str(), settings_.port);
    if (context == nullptr) {
        error = "cannot make a Modbus TCP context for " + endpoint + ": " + modbus_strerror(errno);
        return false;
    }
    listenContext_ = context;
    listenFd_ = modbus_tcp_listen(context, settings_.maxClients);
    if (listenFd_ < 0) {
        error = "cannot listen for Modbus TCP on " + endpoint + ": " + modbus_strerror(errno);
        return false;
    }
    fcntl(listenFd_, F_SETFD, FD_CLOEXEC);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&bound), &size);
    boundPort_ = ntohs(bound.sin_port);
    if (pipe2(wakeFds_, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void ModbusServer::Start() { acceptor_ = std::thread([this] { AcceptClients(); }); }

void ModbusServer::Publish(const ServedImage &served) {
    InputRegisters registers = LayOutInputRegisters(served);
    std::lock_guard<std::mutex> hold(imageLock_);
    registers_ = registers;
}

void ModbusServer::Stop() {
    if (wakeFds_[1] >= 0) {
        char wake = 1;
        static_cast<void>(write(wakeFds_[1], &wake, 1));
    }
    if (acceptor_.joinable())
        acceptor_.join();
    std::list<std::unique_ptr<Connection>> ending;
    {
        std::lock_guard<std::mutex> hold(connectionsLock_);
        for (auto &connection : connections_)
            if (connection->fd >= 0)
                shutdown(connection->fd, SHUT_RDWR); // ends a wait in receive or send
        ending.swap(connections_);
    }
    for (auto &connection : ending)
        connection->thread.join();
    for (int &fd : {std::ref(listenFd_), std::ref(wakeFds_[0]), std::ref(wakeFds_[1])})
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
}

void ModbusServer::ReapFinished() {
    std::list<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard<std::mutex> hold(connectionsLock_);
        for (auto it = connections_.begin(); it != connections_.end();)
            if ((*it)->finished) {
                ended.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
    }
    for (auto &connection : ended)
        connection->thread.join();
}

void ModbusServer::AcceptClients() {
    for (;;) {
        pollfd waits[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // A second's sleep at most, so finished clients' threads are joined now and then.
        int ready = poll(waits, 2, 1000);
        ReapFinished();
        if (ready < 0 && errno != EINTR)
            return;
        if (waits[1].revents != 0)
            return;
        if (ready <= 0 || (waits[0].revents & POLLIN) == 0)
            continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::string peer = PeerName(fd);
        std::lock_guard<std::mutex> hold(connectionsLock_);
        int open = 0; // a client whose thread is still ending counts no more
        for (const auto &connection : connections_)
            open += connection->fd >= 0;
        if (open >= settings_.maxClients) {
            close(fd);
            notice_("modbus: refused " + peer + ": " + std::to_string(settings_.maxClients) +
                    " clients are connected already");
            continue;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->peer = peer;
        Connection &served = *connection;
        connections_.push_back(std::move(connection));
        notice_("modbus: " + peer + " connected");
        served.thread = std::thread([this, &served] { ServeClient(served); });
    }
}

void ModbusServer::ServeClient(Connection &connection) {
    ModbusContext modbus{modbus_new_tcp(settings_.address.c_str(), settings_.port),
                         modbus_mapping_new_start_address(0, kCoilCount, 0, 0, kFirstHoldingRegister,
                                                          kHoldingRegisterCount, 0, kInputRegisterCount)};
    std::string source = "modbus " + connection.peer;
    std::string reason = "out of memory";
    if (modbus.context != nullptr && modbus.mapping != nullptr) {
        modbus_set_socket(modbus.context, connection.fd);
        modbus_set_indication_timeout(modbus.context, static_cast<uint32_t>(settings_.idleLimit.count()), 0);
        modbus_set_byte_timeout(modbus.context, 0, 500000);
        std::vector<uint8_t> request(MODBUS_TCP_MAX_ADU_LENGTH);
        for (;;) {
            int length = modbus_receive(modbus.context, request.data());
            if (length < 0) {
                reason = EndReason(errno);
                break;
            }
            if (length == 0)
                continue;
            RequestPlan plan = PlanRequest(request.data(), length, settings_.readOnly);
            if (plan.kind == RequestPlan::Kind::Drop) {
                reason = "a frame whose header is not Modbus TCP's";
                break;
            }
            if (!Answer(modbus.context, request.data(), length, plan, modbus.mapping, source)) {
                reason = "the answer could not be sent";
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> hold(connectionsLock_);
        close(connection.fd);
        connection.fd = -1;
    }
    notice_("modbus: " + connection.peer + " closed: " + reason);
    connection.finished = true;
}

bool ModbusServer::Answer(modbus_t *context, const uint8_t *request, int length, const RequestPlan &plan,
                          modbus_mapping_t *mapping, const std::string &source) {
    if (plan.kind == RequestPlan::Kind::Refuse)
        return modbus_reply_exception(context, request, static_cast<unsigned>(plan.exception)) >= 0;
    for (const TagWrite &write : plan.writes)
        if (writer_(write.address, write.value, source) != 0)
            return modbus_reply_exception(context, request, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE) >= 0;
    {
        std::lock_guard<std::mutex> hold(imageLock_);
        std::memcpy(mapping->tab_input_registers, registers_.data(), sizeof registers_);
        mapping->tab_registers[0] = registers_[kResetRegister];
        mapping->tab_registers[1] = registers_[kActivityRegister];
    }
    std::memset(mapping->tab_bits, 0, kCoilCount); // coils read 0: they are actions
    return modbus_reply(context, request, length, mapping) >= 0;
}

} // namespace kelhost
