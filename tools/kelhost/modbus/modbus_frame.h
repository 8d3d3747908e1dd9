// One Modbus TCP request read off a client's socket by its MBAP header: seven bytes
// (transaction, protocol, length, unit id) whose length field tells how many follow. Framing by
// the header, not by the function code, keeps the stream in step whatever function a client
// sends, so every request gets its answer and nothing after it is lost.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace kelhost {

constexpr int kMbapHeaderLength = 7;
// The length field counts the unit id and the PDU: at least a function code, at most a
// 253-byte PDU.
constexpr int kMinMbapLength = 2;
constexpr int kMaxMbapLength = 254;
constexpr int kMaxFrameLength = 6 + kMaxMbapLength;

using Frame = std::array<uint8_t, kMaxFrameLength>;

enum class FrameResult {
    Complete,  // `length` bytes of one whole request
    Closed,    // the client closed its end (or the server shut it down) between requests
    Idle,      // no complete request before the idle deadline, whether or not bytes came
    CutShort,  // the client went quiet mid-frame for longer than the byte limit
    BadHeader, // protocol id not 0, or a length outside 2-254: the stream cannot be trusted
    Failed,    // the socket failed; errno says why
};

// Waits with poll(): at most until `idleDeadline` for the whole frame, and at most `byteLimit`
// for each further byte once a frame has begun. Reads no byte beyond the frame, so requests
// sent back to back stay queued for the next call.
FrameResult ReadFrame(int fd, Frame &frame, int &length, std::chrono::steady_clock::time_point idleDeadline,
                      std::chrono::milliseconds byteLimit);

} // namespace kelhost
