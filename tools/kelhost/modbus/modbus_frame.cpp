/*
 * Reads exactly one Modbus TCP request: the seven header bytes, then as many more as the header's
 * length field says. It never asks recv for more than the frame still lacks. Each turn polls with
 * a timeout from the idle deadline or, once a byte has come, from the shorter per-byte limit.
 */
#include "kelhost/modbus/modbus_frame.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace kelhost {

FrameResult ReadFrame(int fd, Frame &frame, int &length, std::chrono::steady_clock::time_point idleDeadline,
                      std::chrono::milliseconds byteLimit) {
    using std::chrono::milliseconds;
    int got = 0, need = kMbapHeaderLength;
    // Bounded: each turn either reads a byte or more, or waits towards a deadline that ends it.
    while (got < need) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= idleDeadline)
            return FrameResult::Idle;
        // Rounded up so that a wait under a millisecond still polls for one, rather than spinning
        // with a zero timeout.
        const milliseconds idleLeft = std::chrono::ceil<milliseconds>(idleDeadline - now);
        const bool byteLimited = got > 0 && byteLimit < idleLeft;
        pollfd wait{fd, POLLIN, 0};
        const int ready =
            poll(&wait, 1,
                 static_cast<int>(std::min(byteLimited ? byteLimit : idleLeft, milliseconds(60000)).count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return FrameResult::Failed;
        }
        if (ready == 0) {
            if (byteLimited)
                return FrameResult::CutShort;
            continue; // the idle deadline is checked at the top
        }
        const ssize_t read = recv(fd, frame.data() + got, static_cast<std::size_t>(need - got), 0);
        if (read == 0)
            return got == 0 ? FrameResult::Closed : FrameResult::CutShort;
        if (read < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return errno == ECONNRESET ? FrameResult::Closed : FrameResult::Failed;
        }
        got += static_cast<int>(read);
        if (got == kMbapHeaderLength && need == kMbapHeaderLength) {
            const int protocol = (frame[2] << 8) | frame[3];
            const int mbapLength = (frame[4] << 8) | frame[5];
            if (protocol != 0 || mbapLength < kMinMbapLength || mbapLength > kMaxMbapLength)
                return FrameResult::BadHeader;
            // The length field counts the unit id, which is already among the seven bytes, so the
            // whole frame is 6 plus it. A length of 6 gives 12 bytes, and the cap of 254 keeps
            // `need` within the 260-byte Frame.
            need = 6 + mbapLength;
        }
    }
    length = got;
    return FrameResult::Complete;
}

} // namespace kelhost
