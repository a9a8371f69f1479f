// The table of operations through which the library reaches a device, and the
// codes the operations return.
#pragma once

#include <cstdint>

struct olvadi_handle;

// Negative results of transport operations; 0 or more is a byte count or success.
enum transport_code : int32_t {
    TRANSPORT_ERR_ARGUMENT = -1,    // null argument, non-positive length, or no context
    TRANSPORT_ERR_MEMORY = -2,      // context allocation failed
    TRANSPORT_ERR_UNSUPPORTED = -3, // this transport cannot open the target
    TRANSPORT_ERR_WRITE = -4,
    TRANSPORT_ERR_TX_TIMEOUT = -5, // send timed out or would block
    TRANSPORT_ERR_READ = -6,
    TRANSPORT_ERR_RX_TIMEOUT = -7, // nothing from the device within the timeout
    TRANSPORT_ERR_NET_INIT = -8,
    TRANSPORT_ERR_SOCKET = -9, // socket creation, send or close failed
    TRANSPORT_ERR_BIND = -10,
    TRANSPORT_ERR_SOCKOPT = -11,
    TRANSPORT_ERR_CLOSE = -12,
};

struct olvadi_transport {
    // Opens the target and stores the transport's context in the handle.
    int32_t (*open)(olvadi_handle *handle, const char *target, uint16_t port, uint32_t timeout_ms);
    // Sends one frame; the number of bytes sent.
    int32_t (*send)(olvadi_handle *handle, const uint8_t *data, int32_t length);
    // Waits for one frame from the device; the number of bytes received.
    int32_t (*receive)(olvadi_handle *handle, uint8_t *buffer, int32_t capacity);
    // Arms the platform's receive timeout without changing the handle's.
    int32_t (*set_timeout)(olvadi_handle *handle, uint32_t microseconds);
    // Releases the context and clears it in the handle, even when the platform's close fails.
    int32_t (*close)(olvadi_handle *handle);
    // The longest frame one send can carry.
    uint32_t max_frame;
};

// A target that starts with these four characters names a device path.
inline constexpr char DEVICE_PATH_PREFIX[] = "\\\\.\\";
inline constexpr unsigned DEVICE_PATH_PREFIX_LENGTH = 4;

extern const olvadi_transport udp_transport;
extern const olvadi_transport device_transport;
