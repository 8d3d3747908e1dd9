// The host's side, fuzzed: calls through KelMain on one instance, each built from one line of
// the input, with the memory line as the only device there is and a thread starter that refuses,
// so no call opens anything real or starts a thread. After every call the results and the
// records the host handed over must keep to the host interface.
//
// One call a line, words separated by one space; a missing number is 0, a word that is no
// decimal number counts as far as its digits go:
//
//   check TEXT                              operation 3; TEXT is the rest of the line
//   read TYPE INDEX                         operation 5; TYPE a number or "!" and a letter
//   write TYPE INDEX VALUE                  operation 7
//   start NAME ENABLE TIMEOUT BAUD DATA STOP PARITY INSTANCE    operation 1
//   reconf NAME BAUD DATA STOP PARITY       operation 15
//   op CODE HOW                             any code; HOW 0: a zeroed argument record,
//                                           1: no record, 2: no instance, 3: a misaligned one
//
// A NAME fills its field from the start; one as long as the field leaves no terminator, and the
// bytes after a shorter name's terminator are not zero. "memline" is the one name that opens.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fuzz/memory_line.h"
#include "instance/driver_instance.h"
#include "kelnf.h"
#include "kelnf_line.h"
#include "orbkit.h"
#include "platform/thread.h"

namespace kelnf::fuzz {
namespace {

constexpr int kMostCalls = 64;
constexpr std::size_t kMostTextBytes = 64;

// One line of the input, taken word by word.
class Words {
  public:
    Words(const uint8_t *at, const uint8_t *end) : at_(at), end_(end) {}

    std::size_t Next(const uint8_t **word) {
        *word = at_;
        while (at_ < end_ && *at_ != ' ')
            ++at_;
        const auto length = static_cast<std::size_t>(at_ - *word);
        if (at_ < end_)
            ++at_;
        return length;
    }

    std::size_t Rest(const uint8_t **rest) {
        *rest = at_;
        const auto length = static_cast<std::size_t>(end_ - at_);
        at_ = end_;
        return length;
    }

    // Decimal, with an optional minus; wraps as unsigned arithmetic does.
    uint64_t Number() {
        const uint8_t *word = nullptr;
        const std::size_t length = Next(&word);
        std::size_t i = 0;
        const bool negative = length > 0 && word[0] == '-';
        if (negative)
            ++i;
        uint64_t value = 0;
        for (; i < length && word[i] >= '0' && word[i] <= '9'; ++i)
            value = value * 10 + static_cast<uint64_t>(word[i] - '0');
        return negative ? 0 - value : value;
    }

    int32_t Int32() { return static_cast<int32_t>(static_cast<uint32_t>(Number())); }
    uint32_t Uint32() { return static_cast<uint32_t>(Number()); }
    uint16_t Uint16() { return static_cast<uint16_t>(Number()); }

    // A tag type: "!" and a letter gives the letter's code, as operation 3 does.
    int32_t Type() {
        if (at_ + 1 < end_ && at_[0] == '!') {
            const int32_t letter = at_[1];
            const uint8_t *word = nullptr;
            Next(&word);
            return letter;
        }
        return Int32();
    }

    void Name(char *field, std::size_t bytes) {
        const uint8_t *word = nullptr;
        const std::size_t length = Next(&word);
        std::memset(field, 0xEE, bytes);
        const std::size_t taken = length < bytes ? length : bytes;
        std::memcpy(field, word, taken);
        if (taken < bytes)
            field[taken] = '\0';
    }

  private:
    const uint8_t *at_;
    const uint8_t *end_;
};

MemoryLine *gLine = nullptr;

bool RefuseThread(platform::ThreadEntry, void *, std::size_t) { return false; }
void DropLogLine(int, const char *, void *) {}

int32_t Call(int32_t operation, void *instance, void *args, int32_t instanceNumber = 0) {
    DriverRequest request{};
    request.instance = instance;
    request.operation = operation;
    request.instanceNumber = instanceNumber;
    request.args = args;
    return KelMain(&request);
}

bool SameBytes(const void *a, const void *b, std::size_t size) { return std::memcmp(a, b, size) == 0; }

// Byte for byte, padding too, so a copy compares equal to what it was taken from.
template <typename Record> void CopyBytes(Record &to, const Record &from) {
    std::memcpy(&to, &from, sizeof to);
}

bool HoldsOpenLine(DriverInstance &instance) {
    return CurrentPort(instance) == gLine->Handle() && gLine->IsOpen();
}

bool Wrote(const char *command) {
    return gLine->WrittenCount() == KEL_COMMAND_BYTES &&
           SameBytes(gLine->Written(), command, KEL_COMMAND_BYTES);
}

bool NameIsMemoryLine(const char *field, std::size_t bytes) {
    return bytes >= sizeof kMemoryLineName && SameBytes(field, kMemoryLineName, sizeof kMemoryLineName);
}

// Operation 3: the out fields are written only for a valid address, and then agree with it.
void CheckAddress(Words &words) {
    const uint8_t *text = nullptr;
    std::size_t length = words.Rest(&text);
    if (length > kMostTextBytes)
        length = kMostTextBytes;
    // Exactly as long as the text and its terminator, so reading past it is caught.
    const std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), text, length);
    copy[length] = '\0';

    TagAddress address;
    std::memset(&address, 0xA5, sizeof address);
    address.text = copy.get();
    TagAddress before;
    CopyBytes(before, address);
    const int32_t result = Call(KEL_OP_CHECK_ADDRESS, nullptr, &address);
    FUZZ_REQUIRE(result == KEL_RESULT_DONE || result == KEL_RESULT_REFUSED);
    FUZZ_REQUIRE(address.text == copy.get());
    FUZZ_REQUIRE(SameBytes(address.untouched, before.untouched, sizeof address.untouched));

    const char *s = copy.get();
    const std::size_t used = std::strlen(s);
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The documented forms, exactly.
    const bool point = used == 3 && digit(s[0]) && digit(s[1]) && digit(s[2]);
    const bool trouble = used == 3 && upper(s[0]) == 'T' && digit(s[1]) && digit(s[2]);
    const bool letter = used == 2 && s[0] == '!' && std::strchr("GRCAS", upper(s[1])) != nullptr;
    if (point || trouble || letter)
        FUZZ_REQUIRE(result == KEL_RESULT_DONE);

    if (result != KEL_RESULT_DONE) {
        FUZZ_REQUIRE(SameBytes(&address, &before, sizeof address));
        return;
    }
    FUZZ_REQUIRE(address.status == 0 && address.maxValue == 255 && address.valueBits == 16);
    switch (address.type) {
    case KEL_TAG_POINT:
        FUZZ_REQUIRE(used >= 3 && digit(s[0]) && digit(s[1]) && digit(s[2]));
        FUZZ_REQUIRE(address.index == (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0'));
        break;
    case KEL_TAG_TROUBLE:
        FUZZ_REQUIRE(used >= 3 && upper(s[0]) == 'T' && digit(s[1]) && digit(s[2]));
        FUZZ_REQUIRE(address.index == (s[1] - '0') * 10 + (s[2] - '0'));
        break;
    case KEL_TAG_COMMAND_ACK:
    case KEL_TAG_REGISTER_C:
    case KEL_TAG_REGISTER_G:
    case KEL_TAG_REGISTER_R:
    case KEL_TAG_COMMAND_SILENCE:
        FUZZ_REQUIRE(used >= 2 && s[0] == '!' && upper(s[1]) == address.type && address.index == 0);
        break;
    default:
        FUZZ_REQUIRE(false);
    }
}

bool Readable(int32_t type) {
    return type == KEL_TAG_POINT || type == KEL_TAG_TROUBLE || type == KEL_TAG_REGISTER_G ||
           type == KEL_TAG_REGISTER_R || type == KEL_TAG_REGISTER_C;
}

// G as kelnf.h describes it: alarm for a point in alarm or an acknowledged control trouble,
// trouble for a point or trouble entry in trouble. Whether an acknowledged control trouble also
// counts as trouble is left open here; point word 1000 counts for neither.
bool SummaryFits(const StatusImage &image, uint16_t summary) {
    bool alarm = false, trouble = false, ackedControlTrouble = false;
    for (int i = 0; i < KEL_POINT_COUNT; ++i) {
        const uint16_t word = image.points[i];
        alarm = alarm ||
                (word & (KEL_POINT_ALARM | KEL_POINT_MONITOR_ALARM | KEL_POINT_CONTROL_TROUBLE_ACKED)) != 0;
        trouble = trouble ||
                  (word & (KEL_POINT_TROUBLE | KEL_POINT_MONITOR_TROUBLE | KEL_POINT_CONTROL_TROUBLE)) != 0;
        ackedControlTrouble = ackedControlTrouble || (word & KEL_POINT_CONTROL_TROUBLE_ACKED) != 0;
    }
    for (int i = 0; i < KEL_TROUBLE_COUNT; ++i)
        trouble = trouble || (image.troubles[i] & KEL_TROUBLE_ACTIVE) != 0;
    if ((summary & ~(KEL_SUMMARY_ALARM | KEL_SUMMARY_TROUBLE)) != 0)
        return false;
    if (((summary & KEL_SUMMARY_ALARM) != 0) != alarm)
        return false;
    const bool troubleShown = (summary & KEL_SUMMARY_TROUBLE) != 0;
    return troubleShown == trouble || (ackedControlTrouble && troubleShown);
}

constexpr uint16_t kUntouchedValue = 0xBEEF;
constexpr uint16_t kValueBeforeRead = 0x5AA5;

// A TagAccess as a host fills it, with every byte the driver must leave alone set.
struct Access {
    TagAccess record;
    TagValue value;
};

void Fill(Access &access, int32_t type, int32_t index, uint16_t value) {
    std::memset(&access.record, 0xA5, sizeof access.record);
    access.record.type = type;
    access.record.index = index;
    access.record.value = &access.value;
    access.value.untouched = kUntouchedValue;
    access.value.value = value;
}

// Operation 5: a refused read leaves the value as it was, and a read changes nothing but G,
// which is recomputed.
void CheckRead(DriverInstance &instance, Words &words) {
    const int32_t type = words.Type();
    const int32_t index = words.Int32();
    Access access;
    Fill(access, type, index, kValueBeforeRead);
    TagAccess record;
    CopyBytes(record, access.record);
    DriverInstance before;
    CopyBytes(before, instance);

    const int32_t result = Call(KEL_OP_READ, &instance, &access.record);
    FUZZ_REQUIRE(result == (Readable(type) ? KEL_RESULT_DONE : KEL_RESULT_REFUSED));
    FUZZ_REQUIRE(SameBytes(&access.record, &record, sizeof record));
    FUZZ_REQUIRE(access.value.untouched == kUntouchedValue);

    DriverInstance expected;
    CopyBytes(expected, before);
    if (result != KEL_RESULT_DONE) {
        FUZZ_REQUIRE(access.value.value == kValueBeforeRead);
    } else if (type == KEL_TAG_POINT) {
        FUZZ_REQUIRE(access.value.value ==
                     (index >= 0 && index <= KEL_POINT_COUNT ? before.image.points[index] : 0));
    } else if (type == KEL_TAG_TROUBLE) {
        FUZZ_REQUIRE(access.value.value ==
                     (index >= 0 && index < KEL_TROUBLE_COUNT ? before.image.troubles[index] : 0));
    } else if (type == KEL_TAG_REGISTER_G) {
        FUZZ_REQUIRE(SummaryFits(before.image, access.value.value));
        expected.image.G = static_cast<uint8_t>(access.value.value);
    } else {
        FUZZ_REQUIRE(access.value.value == (type == KEL_TAG_REGISTER_R ? before.image.R : before.image.C));
    }
    FUZZ_REQUIRE(SameBytes(&instance, &expected, sizeof expected));
}

// Operation 7: points and trouble entries only gain the value's low byte, registers take it, and
// a 1 to a command letter goes to the panel, or the call fails when it cannot.
void CheckWrite(DriverInstance &instance, Words &words) {
    const int32_t type = words.Type();
    const int32_t index = words.Int32();
    const uint16_t value = words.Uint16();
    Access access;
    Fill(access, type, index, value);
    TagAccess record;
    CopyBytes(record, access.record);
    DriverInstance before;
    CopyBytes(before, instance);
    const bool lineWasOpen = HoldsOpenLine(instance);

    const int32_t result = Call(KEL_OP_WRITE, &instance, &access.record);
    FUZZ_REQUIRE(SameBytes(&access.record, &record, sizeof record));
    FUZZ_REQUIRE(access.value.untouched == kUntouchedValue && access.value.value == value);

    const char *command = nullptr;
    if (value == 1 && type == KEL_TAG_COMMAND_ACK)
        command = KEL_COMMAND_ACKNOWLEDGE;
    else if (value == 1 && type == KEL_TAG_REGISTER_R)
        command = KEL_COMMAND_RESET;
    else if (value == 1 && type == KEL_TAG_COMMAND_SILENCE)
        command = KEL_COMMAND_SILENCE;
    if (command == nullptr) {
        FUZZ_REQUIRE(result == KEL_RESULT_DONE && gLine->WrittenCount() == 0);
    } else if (lineWasOpen) {
        FUZZ_REQUIRE(result == KEL_RESULT_DONE && Wrote(command));
    } else {
        FUZZ_REQUIRE(result == KEL_RESULT_FAILED && gLine->WrittenCount() == 0);
    }

    DriverInstance expected;
    CopyBytes(expected, before);
    const auto lowByte = static_cast<uint8_t>(value & 0xFF);
    if (type == KEL_TAG_POINT && index >= 0 && index <= KEL_POINT_COUNT)
        expected.image.points[index] = static_cast<uint16_t>(expected.image.points[index] | lowByte);
    else if (type == KEL_TAG_TROUBLE && index >= 0 && index < KEL_TROUBLE_COUNT)
        expected.image.troubles[index] = static_cast<uint16_t>(expected.image.troubles[index] | lowByte);
    else if (type == KEL_TAG_REGISTER_G)
        expected.image.G = lowByte;
    else if (type == KEL_TAG_REGISTER_R)
        expected.image.R = lowByte;
    else if (type == KEL_TAG_REGISTER_C)
        expected.image.C = lowByte;
    FUZZ_REQUIRE(SameBytes(&instance, &expected, sizeof expected));
}

// With no receive thread ever started, no start may leave its client behind.
void CheckNoClientLeft(DriverInstance &instance, int32_t instanceNumber) {
    char name[KEL_CLIENT_NAME_BYTES];
    std::snprintf(name, sizeof name, KEL_CLIENT_NAME_FORMAT, instanceNumber);
    const bool left = OrbKitWaitRemoved(name, 0) != 0;
    if (left)
        Orb5RmClient(instance.clientId); // so later inputs do not trip over it
    FUZZ_REQUIRE(!left);
}

bool ImageCleared(const DriverInstance &instance) {
    for (int i = 0; i < KEL_POINT_COUNT; ++i) {
        if (instance.image.points[i] != 0)
            return false;
    }
    for (int i = 0; i < KEL_TROUBLE_COUNT; ++i) {
        if (instance.image.troubles[i] != 0)
            return false;
    }
    return instance.image.G == 0;
}

// Operation 1. No start can be done: the thread is refused.
void CheckStart(DriverInstance &instance, Words &words) {
    StartArgs args;
    words.Name(args.portName, sizeof args.portName);
    args.enable = words.Uint32();
    args.readTimeout = words.Uint32();
    args.line.baud = words.Uint16();
    args.line.dataBits = words.Uint16();
    args.line.stopBits = words.Uint16();
    args.line.parity = words.Uint16();
    const int32_t instanceNumber = words.Int32();
    StartArgs record;
    CopyBytes(record, args);
    DriverInstance before;
    CopyBytes(before, instance);
    const bool opens = NameIsMemoryLine(args.portName, sizeof args.portName) && !gLine->IsOpen();

    const int32_t result = Call(KEL_OP_START, &instance, &args, instanceNumber);
    FUZZ_REQUIRE(SameBytes(&args, &record, sizeof args));
    CheckNoClientLeft(instance, instanceNumber);
    if (args.enable == 0) {
        DriverInstance expected;
        CopyBytes(expected, before);
        expected.enabled = 0;
        FUZZ_REQUIRE(result == KEL_RESULT_DONE && SameBytes(&instance, &expected, sizeof expected));
        return;
    }
    FUZZ_REQUIRE(result == KEL_RESULT_REFUSED || result == KEL_RESULT_FAILED);
    if (opens) {
        // The port stays open and the image starts afresh, though the thread could not start.
        FUZZ_REQUIRE(HoldsOpenLine(instance));
        FUZZ_REQUIRE(ImageCleared(instance) && instance.image.R == 0 && instance.image.C == 1);
    } else {
        FUZZ_REQUIRE(result == KEL_RESULT_FAILED);
        FUZZ_REQUIRE(CurrentPort(instance) == CurrentPort(before));
        FUZZ_REQUIRE(SameBytes(instance.image.points, before.image.points, sizeof before.image.points));
    }
}

// Operation 15: a name that does not fit fails and changes nothing; done only on the memory line.
void CheckReconfigure(DriverInstance &instance, Words &words) {
    ReconfigureArgs args;
    words.Name(args.portName, sizeof args.portName);
    args.line.baud = words.Uint16();
    args.line.dataBits = words.Uint16();
    args.line.stopBits = words.Uint16();
    args.line.parity = words.Uint16();
    ReconfigureArgs record;
    CopyBytes(record, args);
    DriverInstance before;
    CopyBytes(before, instance);
    const bool fits = std::memchr(args.portName, '\0', 12) != nullptr;

    const int32_t result = Call(KEL_OP_RECONFIGURE, &instance, &args);
    FUZZ_REQUIRE(SameBytes(&args, &record, sizeof args));
    FUZZ_REQUIRE(result == KEL_RESULT_DONE || result == KEL_RESULT_FAILED);
    if (!fits)
        FUZZ_REQUIRE(result == KEL_RESULT_FAILED && SameBytes(&instance, &before, sizeof before));
    if (result == KEL_RESULT_DONE)
        FUZZ_REQUIRE(NameIsMemoryLine(args.portName, sizeof args.portName) && HoldsOpenLine(instance) &&
                     instance.enabled == 1);
    FUZZ_REQUIRE(SameBytes(&instance.image, &before.image, sizeof before.image));
}

bool UsesInstance(int32_t code) {
    return code == KEL_OP_START || code == KEL_OP_DISCARD_INPUT || code == KEL_OP_READ ||
           code == KEL_OP_WRITE || code == KEL_OP_CLOSE || code == KEL_OP_CLOSE_PORT ||
           code == KEL_OP_REOPEN || code == KEL_OP_RECONFIGURE || code == KEL_OP_ATTACH_EVENTS;
}

bool UsesArgs(int32_t code) {
    return code == KEL_OP_START || code == KEL_OP_CHECK_ADDRESS || code == KEL_OP_READ ||
           code == KEL_OP_WRITE || code == KEL_OP_DESCRIBE || code == KEL_OP_RECONFIGURE;
}

// Any operation code, with a zeroed record, without one, or on a missing or misaligned instance.
void CheckOperation(DriverInstance &instance, Words &words) {
    const int32_t code = words.Int32();
    const uint64_t how = words.Number() % 4;
    alignas(8) unsigned char zeroed[128] = {};
    void *args = how == 1 ? nullptr : zeroed;
    void *target = &instance;
    if (how == 2)
        target = nullptr;
    if (how == 3)
        target = reinterpret_cast<unsigned char *>(&instance) + 1;
    DriverInstance before;
    CopyBytes(before, instance);

    const int32_t result = Call(code, target, args);
    FUZZ_REQUIRE(result == KEL_RESULT_DONE || result == KEL_RESULT_REFUSED || result == KEL_RESULT_FAILED);
    const bool known = UsesInstance(code) || UsesArgs(code);
    const bool badInstance = how >= 2 && UsesInstance(code);
    const bool noArgs = how == 1 && UsesArgs(code);
    if (!known || badInstance || noArgs)
        FUZZ_REQUIRE(result == KEL_RESULT_REFUSED && SameBytes(&instance, &before, sizeof before));
    if (code == KEL_OP_START)
        CheckNoClientLeft(instance, 0);
    // No receive thread ever runs here: a ring is refused, its absence detaches nothing, and
    // either way the instance and the record stay as they were.
    if (code == KEL_OP_ATTACH_EVENTS && !badInstance) {
        FUZZ_REQUIRE(result == (args == nullptr ? KEL_RESULT_DONE : KEL_RESULT_REFUSED));
        FUZZ_REQUIRE(SameBytes(&instance, &before, sizeof before));
        for (unsigned char byte : zeroed)
            FUZZ_REQUIRE(byte == 0);
    }
    if (result != KEL_RESULT_DONE)
        return;
    if (code == KEL_OP_CLOSE || code == KEL_OP_CLOSE_PORT)
        FUZZ_REQUIRE(CurrentPort(instance) == nullptr);
    if (code == KEL_OP_REOPEN)
        FUZZ_REQUIRE(HoldsOpenLine(instance) && instance.enabled == 1);
    if (code == KEL_OP_DESCRIBE) {
        DriverInfo info;
        std::memcpy(&info, zeroed, sizeof info);
        FUZZ_REQUIRE(info.instanceSize >= sizeof(DriverInstance));
    }
}

void RunCall(DriverInstance &instance, Words &words) {
    const uint8_t *word = nullptr;
    const std::size_t length = words.Next(&word);
    auto is = [&](const char *name) { return length == std::strlen(name) && SameBytes(word, name, length); };
    gLine->Forget();
    if (is("check"))
        CheckAddress(words);
    else if (is("read"))
        CheckRead(instance, words);
    else if (is("write"))
        CheckWrite(instance, words);
    else if (is("start"))
        CheckStart(instance, words);
    else if (is("reconf"))
        CheckReconfigure(instance, words);
    else if (is("op"))
        CheckOperation(instance, words);
    else
        return;
    // After any call: the instance holds no handle the line has closed, no lock is left held,
    // and only command writes reach the panel.
    FUZZ_REQUIRE(CurrentPort(instance) == nullptr || HoldsOpenLine(instance));
    FUZZ_REQUIRE(gLine->Locks() == 0);
    if (!is("write"))
        FUZZ_REQUIRE(gLine->WrittenCount() == 0);
}

} // namespace
} // namespace kelnf::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    using namespace kelnf;
    using namespace kelnf::fuzz;
    static MemoryLine line;
    static DriverInstance instance;
    static const bool ready = [] {
        platform::UseThreadStarter(RefuseThread);
        OrbKitSetLogSink(DropLogLine, nullptr);
        return true;
    }();
    (void)ready;
    gLine = &line;

    line.Reset(nullptr, 0);
    std::memset(&instance, 0, sizeof instance);
    const uint8_t *at = data;
    const uint8_t *end = data + size;
    for (int calls = 0; at < end && calls < kMostCalls; ++calls) {
        const void *newline = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
        const uint8_t *lineEnd = newline != nullptr ? static_cast<const uint8_t *>(newline) : end;
        Words words(at, lineEnd);
        RunCall(instance, words);
        at = lineEnd < end ? lineEnd + 1 : end;
    }

    // The channel ends as a host ends it: the port closed; and the instance's receive-thread
    // mark is free, since no thread ever ran.
    FUZZ_REQUIRE(Call(KEL_OP_CLOSE_PORT, &instance, nullptr) == KEL_RESULT_DONE);
    FUZZ_REQUIRE(CurrentPort(instance) == nullptr && !line.IsOpen());
    StartArgs notEnabled{};
    FUZZ_REQUIRE(Call(KEL_OP_START, &instance, &notEnabled) == KEL_RESULT_DONE);
    return 0;
}
