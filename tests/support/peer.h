// A scripted UDP peer for tests: a real socket on a loopback address, driven
// step by step by the test. It uses the library's own platform layer so that
// the same tests build on every platform.
#pragma once

#include <cstdint>
#include <vector>

#include "olvadi.h"
#include "platform/platform.h"

inline constexpr uint32_t LOOPBACK_LIBRARY = 0x7F000001; // 127.0.0.1, where the library binds
inline constexpr uint32_t LOOPBACK_DEVICE = 0x7F000002;  // 127.0.0.2, where test devices live
inline constexpr uint32_t LOOPBACK_OTHER = 0x7F000003;   // 127.0.0.3, a stranger

using bytes = std::vector<uint8_t>;

struct datagram {
    bytes data;
    plat_endpoint from;
};

class test_peer {
public:
    // Binds address:port; port 0 lets the system choose.
    explicit test_peer(uint32_t address = LOOPBACK_DEVICE, uint16_t port = 0);
    ~test_peer();
    test_peer(const test_peer &) = delete;
    test_peer &operator=(const test_peer &) = delete;

    uint16_t port() const { return local_.port; }
    const plat_endpoint &endpoint() const { return local_; }

    // The next datagram, or false when none came within timeout_ms.
    bool receive(datagram *out, uint32_t timeout_ms = 2000);
    void send_to(const plat_endpoint &to, const bytes &data);

private:
    plat_socket socket_ = PLAT_INVALID_SOCKET;
    plat_endpoint local_{};
};

// The library's end of a device on 127.0.0.2:port.
inline plat_endpoint library_endpoint(uint16_t port)
{
    return plat_endpoint{true, port, LOOPBACK_LIBRARY};
}

// A device peer on 127.0.0.2 and a handle to it. The library binds
// 127.0.0.1 on the device's port number, which some other test may hold;
// then the device moves to another port.
struct device_and_handle {
    test_peer *device = nullptr;
    olvadi_handle *handle = nullptr;
};
device_and_handle open_device_and_handle(uint32_t timeout_ms);
// A device peer on 127.0.0.2 whose port number the library could bind on
// 127.0.0.1 just now (a handle was made and destroyed), for tests that make
// their own handles to it; the same retry as open_device_and_handle.
test_peer *open_device_with_free_pair();
void close_device_and_handle(device_and_handle *dh);

uint64_t now_ms();
