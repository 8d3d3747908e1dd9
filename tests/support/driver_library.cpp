/*
 * Helpers that reach the driver only through KelMain, the way a host does. Call wraps each
 * operation in a DriverRequest; HostInstance holds the instance block whose size Describe reports;
 * LogCapture installs itself as the log sink for as long as it lives. The address helpers chain
 * the steps: CheckAddress turns text into a type and index, ReadValue or WriteValue builds the
 * TagAccess, and Call passes it on, with each step checked by a gtest expectation.
 */
#include "support/driver_library.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace kelnf::test {
int32_t Call(int32_t operation, void *instance, void *args, int32_t instanceNumber) {
    // Value-initialised, so any request field not set below reaches the driver as zero.
    DriverRequest request{};
    request.instance = instance;
    request.operation = operation;
    request.instanceNumber = instanceNumber;
    request.args = args;
    return Driver().kelMain(&request);
}

DriverInfo Describe() {
    DriverInfo info{};
    // EXPECT rather than ASSERT: a refused describe fails the test but still returns the zeroed
    // info.
    EXPECT_EQ(Call(KEL_OP_DESCRIBE, nullptr, &info), KEL_RESULT_DONE);
    return info;
}

std::string ClientName(int32_t instanceNumber) {
    char name[KEL_CLIENT_NAME_BYTES];
    // snprintf cuts the name to fit the buffer and always ends it with a terminating zero.
    std::snprintf(name, sizeof name, KEL_CLIENT_NAME_FORMAT, instanceNumber);
    return name;
}

// A zero timeout turns the wait into a check; a nonzero result is read as the client still being
// there.
bool ClientRegistered(const std::string &name) { return Driver().waitRemoved(name.c_str(), 0) != 0; }

StartArgs StartRecord(const char *portName, uint32_t enable) {
    StartArgs args{};
    // Copies at most the field's size, so a name that fills the field has no terminating zero; a
    // shorter one keeps the zeros from args{}.
    std::memcpy(args.portName, portName, std::min(std::strlen(portName), sizeof args.portName));
    args.enable = enable;
    args.readTimeout = 10;
    args.line = {9600, 8, 0, 0};
    return args;
}

HostInstance::HostInstance()
    : size_(Describe().instanceSize),
      storage_(new uint64_t[(size_ + sizeof(uint64_t) - 1) / sizeof(uint64_t)]()) {}

std::vector<unsigned char> HostInstance::Bytes() const {
    const auto *bytes = reinterpret_cast<const unsigned char *>(storage_.get());
    // Only the size the driver asked for, not the padding added by rounding up.
    return {bytes, bytes + size_};
}

LogCapture::LogCapture() { Driver().setLogSink(&LogCapture::Sink, this); }

LogCapture::~LogCapture() { Driver().setLogSink(nullptr, nullptr); }

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
}

bool LogCapture::WaitFor(const std::string &line) const {
    // Polls a copy of the lines, so the lock is never held while Eventually sleeps.
    return Eventually([&] {
        const std::vector<std::string> lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
}

void LogCapture::Sink(int level, const char *line, void *context) {
    auto *capture = static_cast<LogCapture *>(context);
    std::lock_guard<std::mutex> hold(capture->lock_);
    // Stored as the level, a space and the text, which is the exact form WaitFor compares against.
    capture->lines_.push_back(std::to_string(level) + " " + line);
}

CheckedAddress CheckAddress(const char *text) {
    CheckedAddress checked{};
    std::memset(&checked.record, 0xA5, sizeof checked.record);
    checked.record.text = text;
    checked.result = Call(KEL_OP_CHECK_ADDRESS, nullptr, &checked.record);
    return checked;
}

namespace {

TagAccess AccessFor(int32_t type, int32_t index, TagValue *value) {
    TagAccess access;
    std::memset(&access, 0x5A, sizeof access);
    access.type = type;
    access.index = index;
    access.value = value;
    return access;
}

} // namespace

int32_t ReadValue(HostInstance &instance, int32_t type, int32_t index, uint16_t *value) {
    TagValue tagValue{0xBEEF, *value};
    // The value starts as the caller's *value, and the marker fills the first half so any driver
    // write to it shows.
    TagAccess access = AccessFor(type, index, &tagValue);
    const int32_t result = Call(KEL_OP_READ, instance.get(), &access);
    EXPECT_EQ(tagValue.untouched, 0xBEEF) << "the first half of TagValue is the host's";
    *value = tagValue.value;
    return result;
}

int32_t WriteValue(HostInstance &instance, int32_t type, int32_t index, uint16_t value) {
    TagValue tagValue{0xBEEF, value};
    TagAccess access = AccessFor(type, index, &tagValue);
    return Call(KEL_OP_WRITE, instance.get(), &access);
}

uint16_t ReadAddress(HostInstance &instance, const char *address) {
    const CheckedAddress checked = CheckAddress(address);
    EXPECT_EQ(checked.result, KEL_RESULT_DONE) << address;
    // The preset stays in place if the read leaves the value untouched.
    uint16_t value = 0xDEAD;
    EXPECT_EQ(ReadValue(instance, checked.record.type, checked.record.index, &value), KEL_RESULT_DONE)
        << address;
    return value;
}

void WriteAddress(HostInstance &instance, const char *address, uint16_t value) {
    const CheckedAddress checked = CheckAddress(address);
    EXPECT_EQ(checked.result, KEL_RESULT_DONE) << address;
    EXPECT_EQ(WriteValue(instance, checked.record.type, checked.record.index, value), KEL_RESULT_DONE)
        << address;
}

} // namespace kelnf::test
