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
// No frame built, and no reply expected, is longer: the size of a handle's buffers.
inline constexpr uint32_t FRAME_MAX = 65536;
inline constexpr uint8_t REPLY_FLAG = 0x40;

// The largest payload of one UDP datagram over IPv4 (65,535 less the IP and UDP headers).
inline constexpr uint32_t UDP_IPV4_DATAGRAM_MAX = 65507;

inline constexpr uint16_t CMD_TIMESTAMP_READ = 0x0583;
inline constexpr uint16_t CMD_VALUES_WRITE = 0x1183;
inline constexpr uint16_t CMD_VALUES_READ = 0x1283;

// Sizes of the per-item entries in a request payload.
inline constexpr uint32_t READ_ENTRY_SIZE = 8;
inline constexpr uint32_t WRITE_ENTRY_HEADER = 6; // id and length before the value bytes
