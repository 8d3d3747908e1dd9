/*
 * Wraps one instance of a driver reached through the kelMain entry point. Every call packs its
 * arguments into a DriverRequest that carries the instance's zeroed memory block and its number.
 * Start opens a port, and the address calls resolve text to a type and index before reading or
 * writing a 16-bit value. An event ring can be attached for the driver to fill. Stopping first
 * asks the named client to stop, then waits for it to be removed before the port is closed.
 */
#include "kelhost/channel/driver_channel.h"

#include <cstdio>
#include <cstring>

namespace kelhost {

DriverInfo DescribeDriver(const DriverLibraries &libraries) {
    DriverInfo info{};
    DriverRequest request{};
    request.operation = KEL_OP_DESCRIBE;
    request.args = &info;
    libraries.kelMain(&request);
    return info;
}

DriverChannel::DriverChannel(const DriverLibraries &libraries, int32_t instanceNumber)
    : libraries_(libraries), instanceNumber_(instanceNumber) {
    // Rounds the driver's instance size up to whole 8-byte words: 20 bytes give 3 words, which is
    // 24 bytes of uint64_t-aligned storage.
    std::size_t words = (DescribeDriver(libraries).instanceSize + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    instance_ = std::make_unique<uint64_t[]>(words); // value-initialised: zeroed
    char name[KEL_CLIENT_NAME_BYTES];
    // The client name comes from the instance number, and AskToStop and FinishStop both name the
    // client by it.
    std::snprintf(name, sizeof name, KEL_CLIENT_NAME_FORMAT, static_cast<int>(instanceNumber));
    clientName_ = name;
}

DriverChannel::~DriverChannel() { Stop(); }

int32_t DriverChannel::Call(int32_t operation, void *args) {
    DriverRequest request{};
    request.instance = instance_.get();
    request.operation = operation;
    request.instanceNumber = instanceNumber_;
    request.args = args;
    return libraries_.kelMain(&request);
}

int32_t DriverChannel::Start(const std::string &portName, const LineSettings &line, uint32_t readTimeout) {
    StartArgs args{};
    // The name must leave room for its terminating NUL, which the copy includes, so a name that
    // fills the whole buffer is refused.
    if (portName.size() >= sizeof args.portName)
        return KEL_RESULT_FAILED;
    std::memcpy(args.portName, portName.c_str(), portName.size() + 1);
    args.enable = 1;
    args.readTimeout = readTimeout;
    args.line = line;
    int32_t result = Call(KEL_OP_START, &args);
    // Only a successful start marks the channel as started, so stopping skips a channel that never
    // started.
    if (result == KEL_RESULT_DONE) {
        started_ = true;
        portName_ = portName;
    }
    return result;
}

int32_t DriverChannel::Operation(int32_t operation) { return Call(operation, nullptr); }

int32_t DriverChannel::Reconfigure(const std::string &portName, const LineSettings &line) {
    ReconfigureArgs args{};
    if (portName.size() >= sizeof args.portName)
        return KEL_RESULT_FAILED;
    std::memcpy(args.portName, portName.c_str(), portName.size() + 1);
    args.line = line;
    int32_t result = Call(KEL_OP_RECONFIGURE, &args);
    if (result == KEL_RESULT_DONE)
        portName_ = portName;
    return result;
}

int32_t DriverChannel::Check(const std::string &address, int32_t &type, int32_t &index) {
    TagAddress record{};
    // The driver reads the text through a pointer into `address`, and that pointer is valid only
    // for this call.
    record.text = address.c_str();
    int32_t result = Call(KEL_OP_CHECK_ADDRESS, &record);
    type = record.type;
    index = record.index;
    return result;
}

int32_t DriverChannel::Read(int32_t type, int32_t index, uint16_t &value) {
    TagValue tagValue{};
    TagAccess access{};
    access.type = type;
    access.index = index;
    access.value = &tagValue;
    int32_t result = Call(KEL_OP_READ, &access);
    value = tagValue.value;
    return result;
}

int32_t DriverChannel::Write(int32_t type, int32_t index, uint16_t value) {
    TagValue tagValue{};
    tagValue.value = value;
    TagAccess access{};
    access.type = type;
    access.index = index;
    access.value = &tagValue;
    return Call(KEL_OP_WRITE, &access);
}

int32_t DriverChannel::ReadAddress(const std::string &address, uint16_t &value) {
    int32_t type = 0, index = 0;
    int32_t result = Check(address, type, index);
    // A failed address check returns its own result and never reaches Read.
    return result == KEL_RESULT_DONE ? Read(type, index, value) : result;
}

int32_t DriverChannel::WriteAddress(const std::string &address, uint16_t value) {
    int32_t type = 0, index = 0;
    int32_t result = Check(address, type, index);
    return result == KEL_RESULT_DONE ? Write(type, index, value) : result;
}

int32_t DriverChannel::AttachEventFeed(uint32_t entries) {
    // The ring is made only once: later attaches reuse it and ignore `entries`.
    if (!events_)
        events_ = std::make_unique<EventRing>(entries);
    const int32_t result = Call(KEL_OP_ATTACH_EVENTS, events_->ring());
    eventsAttached_ = result == KEL_RESULT_DONE;
    return result;
}

void DriverChannel::TakeEvents(std::vector<FeedEntry> &out) {
    if (!events_)
        return;
    // While detached, or after a failed attach, TakeTrailingLoss runs instead of Take.
    if (eventsAttached_)
        events_->Take(out);
    else
        events_->TakeTrailingLoss(out);
}

int32_t DriverChannel::DetachEventFeed() {
    eventsAttached_ = false;
    return Call(KEL_OP_ATTACH_EVENTS, nullptr);
}

bool DriverChannel::Stop() {
    AskToStop();
    return FinishStop();
}

void DriverChannel::AskToStop() {
    // Returns at once when the channel is not started or a stop was already asked, so stopClient
    // is called at most once per start.
    if (!started_ || stopAsked_)
        return;
    stopAsked_ = true;
    libraries_.stopClient(clientName_.c_str());
}

bool DriverChannel::FinishStop() {
    if (!started_)
        return true;
    AskToStop();
    // The flags are cleared before waiting, so a later Stop does nothing even if this wait fails.
    started_ = false;
    stopAsked_ = false;
    // The receive thread pauses a second before it removes its client.
    bool removed = libraries_.waitRemoved(clientName_.c_str(), 10000) == 0;
    Operation(KEL_OP_CLOSE_PORT);
    // The thread writes no more entries once its client is gone: the last ones stay to be taken.
    eventsAttached_ = false;
    // A thread that is still running may still use the block and the ring: they must outlive it.
    if (!removed) {
        // Releasing without deleting leaves the block allocated for good.
        static_cast<void>(instance_.release());
        if (events_)
            events_->Abandon();
    }
    return removed;
}

} // namespace kelhost
