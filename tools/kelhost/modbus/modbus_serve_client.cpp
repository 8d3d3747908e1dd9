// One client's thread: read a request, check it, answer it, until the client goes, breaks the
// framing, idles or takes no answer.
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelhost/model/panel_commands.h"
#include "kelhost/modbus/modbus_server.h"
#include "kelhost/modbus/modbus_write_rate.h"

namespace kelhost {
namespace {

using Clock = std::chrono::steady_clock;

// A never-reading client fills this and then waits out the send limit; the default grows to
// megabytes per connection. 64 KiB holds hundreds of the longest answers.
constexpr int kSendBufferBytes = 64 * 1024;

// How often a client refused as too fast is told of to the operator while it keeps on.
constexpr std::chrono::seconds kTooFastNoticeEvery{60};

std::string DurationText(std::chrono::milliseconds duration) {
    const auto count = duration.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

struct ModbusContext {
    modbus_t *context;
    modbus_mapping_t *mapping;
    ~ModbusContext() {
        if (mapping != nullptr)
            modbus_mapping_free(mapping);
        if (context != nullptr)
            modbus_free(context); // the socket is the server's to close
    }
};

// Answers go out at once, and one the client does not take within `sendTimeout` fails.
bool PrepareSocket(int fd, std::chrono::milliseconds sendTimeout) {
    const timeval limit{static_cast<time_t>(sendTimeout.count() / 1000),
                        static_cast<suseconds_t>(sendTimeout.count() % 1000 * 1000)};
    int on = 1, sendBuffer = kSendBufferBytes;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

// Why reading a request ended the connection, for the operator.
std::string FrameEndReason(FrameResult result, int error, std::chrono::milliseconds idleLimit) {
    switch (result) {
    case FrameResult::Closed:
        return "closed by the client";
    case FrameResult::Idle:
        return "no complete request for " + DurationText(idleLimit);
    case FrameResult::CutShort:
        return "a frame cut short";
    case FrameResult::BadHeader:
        return "a frame whose header is not Modbus TCP's";
    default:
        return std::strerror(error);
    }
}

// Why an answer could not be sent: a send timeout leaves EAGAIN, or libmodbus's EMBBADDATA
// when only some of it went.
std::string SendFailureReason(int error, std::chrono::milliseconds sendTimeout) {
    if (error == EAGAIN || error == EWOULDBLOCK || error == EMBBADDATA)
        return "it took no answer for " + DurationText(sendTimeout);
    if (error == EPIPE || error == ECONNRESET)
        return "closed by the client";
    return std::string("an answer could not be sent: ") + modbus_strerror(error);
}

// An exception answer. libmodbus adds 0x80 to the function byte, which wraps a code that has
// the high bit already (0x83 would go back as 0x03, a normal read answer): such a code is
// answered here with its own byte, which reads as an exception to any client.
bool SendException(modbus_t *context, int fd, const Frame &request, int exception) {
    if (request[kModbusTcpHeaderLength] < 0x80)
        return modbus_reply_exception(context, request.data(), static_cast<unsigned>(exception)) >= 0;
    const uint8_t answer[] = {
        request[0], request[1], 0, 0, 0, 3, request[6], request[7], static_cast<uint8_t>(exception)};
    const ssize_t sent = send(fd, answer, sizeof answer, MSG_NOSIGNAL);
    if (sent >= 0 && sent != static_cast<ssize_t>(sizeof answer))
        errno = EMBBADDATA; // as libmodbus says it
    return sent == static_cast<ssize_t>(sizeof answer);
}

Clock::time_point TimeOf(const std::atomic<Clock::rep> &ticks) {
    return Clock::time_point(Clock::duration(ticks.load()));
}

// Why a write was refused, as the operator reads it.
std::string RefusalReason(int exception) {
    switch (exception) {
    case MODBUS_EXCEPTION_ILLEGAL_FUNCTION:
        return "the site's file does not allow that command for this panel (exception 1, illegal function)";
    case MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS:
        return "no command or writable register there (exception 2, illegal data address)";
    case MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE:
        return "a value or count the command does not take (exception 3, illegal data value)";
    case MODBUS_EXCEPTION_GATEWAY_PATH:
        return "no panel is served as that unit (exception 10, gateway path unavailable)";
    case MODBUS_EXCEPTION_GATEWAY_TARGET:
        return "the panel's link is down (exception 11, gateway target device failed to respond)";
    default:
        return "exception " + std::to_string(exception);
    }
}

} // namespace

void ModbusServer::ServeClient(Connection &connection) {
    ModbusContext modbus{modbus_new_tcp(boundAddress_.c_str(), boundPort_),
                         modbus_mapping_new_start_address(0, kCoilCount, 0, 0, kFirstHoldingRegister,
                                                          kHoldingRegisterCount, 0, kInputRegisterCount)};
    const int fd = connection.fd;
    const std::string source = "modbus " + connection.peer;
    WriteRate rate(settings_.writesPerSecond, settings_.writeBurst, Clock::now());
    // Refused writes are told (printed and journaled) at the client's write rate; past it, counted.
    WriteRate refusalRate(settings_.writesPerSecond, settings_.writeBurst, Clock::now());
    long notTold = 0;
    long refusedWrites = 0;
    Clock::time_point lastTooFastNotice{};
    std::string reason;
    if (modbus.context == nullptr || modbus.mapping == nullptr)
        reason = "out of memory";
    else if (!PrepareSocket(fd, settings_.sendTimeout))
        reason = std::strerror(errno);
    else
        modbus_set_socket(modbus.context, fd);
    Frame request{};
    // Bounded by the client's limits: every turn takes a whole request or ends the connection.
    while (reason.empty()) {
        int length = 0;
        const FrameResult result = ReadFrame(
            fd, request, length, TimeOf(connection.lastActive) + settings_.idleLimit, settings_.byteTimeout);
        if (result != FrameResult::Complete) {
            reason = FrameEndReason(result, errno, settings_.idleLimit);
            break;
        }
        // The idle time runs from each complete request. Stamped as the request is taken, not
        // once its answer is out, so clients that ask one after another are stamped in the
        // order they asked, however late this thread gets to run.
        const Clock::time_point now = Clock::now();
        connection.lastActive = now.time_since_epoch().count();
        Unit *unit = UnitFor(request[kMbapHeaderLength - 1]);
        RequestPlan plan = PlanFor(request, length, unit);
        if (plan.kind == RequestPlan::Kind::Drop) {
            reason = "a frame whose header is not Modbus TCP's";
            break;
        }
        if (plan.kind == RequestPlan::Kind::Write && !rate.Take(now)) {
            plan = RequestPlan{RequestPlan::Kind::Refuse, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY, {}};
            ++refusedWrites;
            if (lastTooFastNotice == Clock::time_point{} || now - lastTooFastNotice >= kTooFastNoticeEvery) {
                lastTooFastNotice = now;
                notice_("modbus: " + connection.peer + " writes too fast: " + std::to_string(refusedWrites) +
                        " refused (server busy) so far");
            }
        }
        // Only a write the rate let through asks whether its panel answers, and only a gateway
        // refuses it when not: a panel served alone sends it to the driver, as always.
        if (plan.kind == RequestPlan::Kind::Write && !plan.writes.empty() && !settings_.everyUnitId &&
            !LinkUp(*unit))
            plan = RequestPlan{RequestPlan::Kind::Refuse, MODBUS_EXCEPTION_GATEWAY_TARGET, {}};
        if (plan.kind == RequestPlan::Kind::Refuse && plan.exception != MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY)
            TellRefusedWrite(request, length, source, plan.exception, refusalRate, notTold);
        if (!Answer(modbus.context, fd, request, length, plan, unit, modbus.mapping, source)) {
            reason = SendFailureReason(errno, settings_.sendTimeout);
            break;
        }
    }
    std::string line;
    {
        std::lock_guard<std::mutex> hold(connectionsLock_);
        close(connection.fd);
        connection.fd = -1;
        line = "modbus: " + connection.peer +
               (connection.endedByServer ? connection.ending : " closed: " + reason);
    }
    if (refusedWrites > 0)
        line += "; " + std::to_string(refusedWrites) + " writes refused as too fast";
    if (notTold > 0)
        line += "; " + std::to_string(notTold) + " more writes refused, past the rate at which refusals are told";
    notice_(line);
    connection.finished = true;
}

void ModbusServer::TellRefusedWrite(const Frame &request, int length, const std::string &source, int exception,
                                    WriteRate &rate, long &notTold) {
    std::string what, address;
    uint16_t value = 0;
    if (!writeRefused_ || !DescribeWrite(request.data(), length, what, address, value))
        return;
    if (!rate.Take(Clock::now())) {
        ++notTold;
        return;
    }
    writeRefused_(request[kMbapHeaderLength - 1], source, what, address, value, RefusalReason(exception));
}

RequestPlan ModbusServer::PlanFor(const Frame &request, int length, Unit *unit) const {
    if (unit != nullptr)
        return PlanRequest(request.data(), length, unit->allowedCommands);
    // A request for no unit is still framed and checked, so one out of step drops the client.
    RequestPlan plan = PlanRequest(request.data(), length, {});
    if (plan.kind != RequestPlan::Kind::Drop)
        plan = RequestPlan{RequestPlan::Kind::Refuse, MODBUS_EXCEPTION_GATEWAY_PATH, {}};
    return plan;
}

bool ModbusServer::LinkUp(Unit &unit) {
    std::lock_guard<std::mutex> hold(unit.imageLock);
    return unit.registers[kLinkRegister] != 0;
}

bool ModbusServer::Answer(modbus_t *context, int fd, const Frame &request, int length,
                          const RequestPlan &plan, Unit *unit, modbus_mapping_t *mapping,
                          const std::string &source) {
    if (plan.kind == RequestPlan::Kind::Refuse || unit == nullptr)
        return SendException(context, fd, request,
                             unit == nullptr ? MODBUS_EXCEPTION_GATEWAY_PATH : plan.exception);
    // The write waits for this unit's driver on this client's thread alone, holding no lock.
    // A write over the panel's pace is answered as one over the client's own rate: busy.
    for (const TagWrite &write : plan.writes)
        if (const int32_t result = unit->writer(write.address, write.value, source); result != 0)
            return SendException(context, fd, request,
                                 result == kCommandOverPace ? MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY
                                                            : MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    {
        std::lock_guard<std::mutex> hold(unit->imageLock);
        std::memcpy(mapping->tab_input_registers, unit->registers.data(), sizeof unit->registers);
        mapping->tab_registers[0] = unit->registers[kResetRegister];
        mapping->tab_registers[1] = unit->registers[kActivityRegister];
    }
    std::memset(mapping->tab_bits, 0, kCoilCount); // coils read 0: they are actions
    // The request passed every check libmodbus makes, so it answers without waiting or
    // emptying the socket.
    return modbus_reply(context, request.data(), length, mapping) >= 0;
}

} // namespace kelhost
