// A serial line in memory, the comm service under both fuzz targets: reads take the panel's
// bytes from the fuzz input, writes are kept for the target to check, and only the one name
// kMemoryLineName opens, so no real device is ever touched. Nothing sleeps: a read that finds
// nothing waiting ends at once with no bytes, as a read ends at its timeout on a silent line.
//
// The input may hold pauses (kPause): a quiet moment on the line, where a read still waiting
// for bytes times out. So a record cut short and the frames after it can come in one input.
// It may also hold host calls (kHostCall and one byte saying which call): the line is quiet
// there as at a pause, until the target takes the call and makes it between two frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/comm.h"

// A broken rule is a finding: say which, and end as a crash does, so libFuzzer keeps the input.
#define FUZZ_REQUIRE(condition)                                                                              \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #condition);                     \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)

namespace kelnf::fuzz {

inline constexpr char kMemoryLineName[] = "memline";
inline constexpr uint8_t kPause[] = {0xFF, 'P', 'A', 'U', 'S', 'E'};
inline constexpr uint8_t kHostCall[] = {0xFF, 'H', 'O', 'S', 'T'};

class MemoryLine {
  public:
    // Bytes a frame may read or write and still be kept whole for checking; a frame never
    // needs as many, so more is a finding of its own.
    static constexpr std::size_t kKeptBytes = 128;

    MemoryLine() {
        active_ = this;
        platform::UseCommBackend(&kBackend);
    }
    ~MemoryLine() {
        platform::UseCommBackend(nullptr);
        active_ = nullptr;
    }
    MemoryLine(const MemoryLine &) = delete;
    MemoryLine &operator=(const MemoryLine &) = delete;

    // A fresh line that will bring these bytes; closed, nothing kept.
    void Reset(const uint8_t *input, std::size_t size) {
        input_ = input;
        size_ = size;
        at_ = 0;
        open_ = false;
        locks_ = 0;
        state_ = {};
        timeouts_ = {};
        Forget();
    }

    // Opens as the driver's open does; for a target that needs the line open from the start.
    platform::CommHandle Open() { return OpenNamed(kMemoryLineName); }

    bool IsOpen() const { return open_; }
    platform::CommHandle Handle() const { return Token(); }
    int Locks() const { return locks_; }
    bool Exhausted() const { return at_ >= size_; }

    // A host call where the line has come to: reads find nothing until it is taken.
    bool AtHostCall() const { return At(kHostCall, sizeof kHostCall); }
    // Passes the host call and gives the byte after its mark (0 when the input ends first).
    uint8_t TakeHostCall() {
        at_ += sizeof kHostCall;
        if (at_ >= size_)
            return 0;
        return input_[at_++];
    }
    std::size_t Position() const { return at_; }

    // What reads delivered and writes took since the last Forget.
    const uint8_t *Delivered() const { return delivered_; }
    std::size_t DeliveredCount() const { return deliveredCount_; }
    const uint8_t *Written() const { return written_; }
    std::size_t WrittenCount() const { return writtenCount_; }
    int WriteCalls() const { return writeCalls_; }
    void Forget() {
        deliveredCount_ = 0;
        writtenCount_ = 0;
        writeCalls_ = 0;
    }

  private:
    // Every open gets a handle of its own, so one kept after its close is told apart from the
    // handle of a later open.
    platform::CommHandle Token() const { return const_cast<char *>(&tokens_[opens_ % sizeof tokens_]); }

    bool Valid(platform::CommHandle handle) const { return open_ && handle == Token(); }

    platform::CommHandle OpenNamed(const char *name) {
        // One user at a time, as the system's exclusive open allows.
        if (std::strcmp(name, kMemoryLineName) != 0 || open_)
            return nullptr;
        ++opens_;
        open_ = true;
        return Token();
    }

    bool At(const uint8_t *mark, std::size_t bytes) const {
        return at_ <= size_ && size_ - at_ >= bytes && std::memcmp(input_ + at_, mark, bytes) == 0;
    }

    // Bytes from here to the next such mark, or to the end.
    std::size_t Before(const uint8_t *mark, std::size_t bytes) const {
        const void *found = memmem(input_ + at_, size_ - at_, mark, bytes);
        return found != nullptr ? static_cast<std::size_t>(static_cast<const uint8_t *>(found) - (input_ + at_))
                                : size_ - at_;
    }

    // Bytes up to the next pause, host call or the end; a pause right here passes, as time
    // does, and a host call waits for the target.
    std::size_t Waiting() {
        if (at_ >= size_ || AtHostCall())
            return 0;
        if (At(kPause, sizeof kPause)) {
            at_ += sizeof kPause;
            return 0;
        }
        const std::size_t beforePause = Before(kPause, sizeof kPause);
        const std::size_t beforeCall = Before(kHostCall, sizeof kHostCall);
        return beforePause < beforeCall ? beforePause : beforeCall;
    }

    static void Keep(uint8_t (&kept)[kKeptBytes], std::size_t &count, const void *bytes, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i, ++count) {
            if (count < kKeptBytes)
                kept[count] = static_cast<const uint8_t *>(bytes)[i];
        }
    }

    static platform::CommHandle DoOpen(const char *name) { return active_->OpenNamed(name); }
    static bool DoClose(platform::CommHandle h) {
        if (!active_->Valid(h))
            return false;
        active_->open_ = false;
        return true;
    }
    static bool DoGetState(platform::CommHandle h, platform::CommState *s) {
        if (!active_->Valid(h))
            return false;
        *s = active_->state_;
        return true;
    }
    static bool DoSetState(platform::CommHandle h, const platform::CommState *s) {
        if (!active_->Valid(h))
            return false;
        active_->state_ = *s;
        return true;
    }
    static bool DoGetTimeouts(platform::CommHandle h, platform::CommTimeouts *t) {
        if (!active_->Valid(h))
            return false;
        *t = active_->timeouts_;
        return true;
    }
    static bool DoSetTimeouts(platform::CommHandle h, const platform::CommTimeouts *t) {
        if (!active_->Valid(h))
            return false;
        active_->timeouts_ = *t;
        return true;
    }
    static bool DoSetQueueSizes(platform::CommHandle h, uint32_t, uint32_t) { return active_->Valid(h); }
    static bool DoClearError(platform::CommHandle h, platform::CommStatus *s) {
        if (!active_->Valid(h))
            return false;
        s->errors = 0;
        s->bytesWaiting = static_cast<uint32_t>(active_->Waiting());
        return true;
    }
    static bool DoRead(platform::CommHandle h, void *buffer, uint32_t count, uint32_t *moved) {
        *moved = 0;
        MemoryLine &line = *active_;
        if (!line.Valid(h))
            return false;
        std::size_t n = line.Waiting();
        if (n > count)
            n = count;
        if (n == 0)
            return true; // timed out
        std::memcpy(buffer, line.input_ + line.at_, n);
        line.at_ += n;
        Keep(line.delivered_, line.deliveredCount_, buffer, n);
        *moved = static_cast<uint32_t>(n);
        return true;
    }
    static bool DoWrite(platform::CommHandle h, const void *buffer, uint32_t count, uint32_t *moved) {
        *moved = 0;
        MemoryLine &line = *active_;
        if (!line.Valid(h))
            return false;
        ++line.writeCalls_;
        Keep(line.written_, line.writtenCount_, buffer, count);
        *moved = count;
        return true;
    }
    static bool DoLock(platform::CommHandle h) {
        if (!active_->Valid(h))
            return false;
        ++active_->locks_;
        return true;
    }
    static void DoUnlock(platform::CommHandle) { --active_->locks_; }

    static constexpr platform::CommBackend kBackend = {
        DoOpen,          DoClose,      DoGetState, DoSetState, DoGetTimeouts, DoSetTimeouts,
        DoSetQueueSizes, DoClearError, DoRead,     DoWrite,    DoLock,        DoUnlock};
    static inline MemoryLine *active_ = nullptr;

    const uint8_t *input_ = nullptr;
    std::size_t size_ = 0;
    std::size_t at_ = 0;
    bool open_ = false;
    unsigned opens_ = 0;
    int locks_ = 0;
    char tokens_[16] = {};
    platform::CommState state_{};
    platform::CommTimeouts timeouts_{};
    uint8_t delivered_[kKeptBytes] = {};
    std::size_t deliveredCount_ = 0;
    uint8_t written_[kKeptBytes] = {};
    std::size_t writtenCount_ = 0;
    int writeCalls_ = 0;
};

} // namespace kelnf::fuzz
