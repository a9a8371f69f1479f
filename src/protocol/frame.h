// The frame layout shared by requests and replies, and the commands.
//
//   offset 0   2  start marker F0 5A
//          2   2  frame length n, big-endian, counting the whole frame
//          4   2  command: bits 0-7, then bits 8-13 with REPLY_FLAG (0x40) in
//                 replies; the one field sent low byte first
//          6   1  sequence byte, repeated by the reply
//          7   1  no_reply: 1 when the sender will not wait for a reply
//          8 n-10 payload
//        n-2   2  end marker A5 0F
#pragma once

#include <cstdint>

inline constexpr uint16_t FRAME_START = 0xF05A;
inline constexpr uint16_t FRAME_END = 0xA50F;
inline constexpr uint32_t FRAME_OVERHEAD = 10;
// No frame built, and no reply expected, is longer. The handle's buffers are
// this size (encode.cpp checks that the two agree).
inline constexpr uint32_t FRAME_MAX = 65536;
inline constexpr uint8_t REPLY_FLAG = 0x40;

// Where the header's fields start, as drawn above.
inline constexpr uint32_t FRAME_LENGTH_AT = 2;
inline constexpr uint32_t FRAME_COMMAND_AT = 4;      // the command's low byte
inline constexpr uint32_t FRAME_COMMAND_HIGH_AT = 5; // its high bits and REPLY_FLAG
inline constexpr uint32_t FRAME_SEQUENCE_AT = 6;
inline constexpr uint32_t FRAME_NO_REPLY_AT = 7;
inline constexpr uint32_t FRAME_PAYLOAD_AT = 8;

inline constexpr uint16_t CMD_TIMESTAMP_READ = 0x0583;
inline constexpr uint16_t CMD_VALUES_WRITE = 0x1183;
inline constexpr uint16_t CMD_VALUES_READ = 0x1283;

// Sizes of the per-item entries in a request payload.
inline constexpr uint32_t READ_ENTRY_SIZE = 8;
inline constexpr uint32_t WRITE_ENTRY_HEADER = 6; // id and length before the value bytes
