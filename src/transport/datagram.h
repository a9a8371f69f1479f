// The bound that UDP over IPv4 sets on one datagram.
#pragma once

#include <cstdint>

// The largest payload of one UDP datagram over IPv4 (65,535 less the IP and UDP headers).
inline constexpr uint32_t UDP_IPV4_DATAGRAM_MAX = 65507;
