// A host program of a project that builds olvadi as a part of its own tree:
// the version, an argument the library refuses, and the timestamp of a
// device scripted here on 127.0.0.2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <thread>

#include "olvadi.h"

namespace {

int fail(const char *what, int32_t rc)
{
    std::fprintf(stderr, "subproject consumer: %s: %s (%d)\n", what, olvadi_result_text(rc), int(rc));
    return 1;
}

// A UDP socket on 127.0.0.2 at a port the system picks; -1 on failure.
int device_socket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(0x7F000002);
    socklen_t size = sizeof at;
    timeval wait{5, 0};
    if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&at), &size) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(at.sin_port);
    return fd;
}

// Answers one timestamp request with 12 s 345678 us, echoing its sequence byte.
void answer_timestamp(int fd)
{
    uint8_t request[64];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n = recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&from), &size);
    if (n != 10 || request[0] != 0xF0 || request[1] != 0x5A || request[4] != 0x83 || request[5] != 0x05)
        return;
    const uint8_t reply[18] = {0xF0, 0x5A, 0x00, 18,   0x83, 0x45, request[6], 0,    0x00,
                               0x00, 0x00, 12,   0x00, 0x05, 0x46, 0x4E,       0xA5, 0x0F};
    sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), size);
}

} // namespace

int main()
{
    uint32_t version = 0;
    int32_t rc = olvadi_version_get(&version);
    if (rc != OLVADI_OK || version >> 8 != 2)
        return fail("olvadi_version_get", rc);

    olvadi_handle *handle = nullptr;
    rc = olvadi_create(&handle, "not-an-address", 5020, 100);
    if (rc != OLVADI_ERR_ARGUMENT || handle != nullptr)
        return fail("olvadi_create of \"not-an-address\"", rc);

    // The library binds the device's port number on 127.0.0.1, which another
    // program may hold: then the device moves to another port.
    int fd = -1;
    for (int attempt = 0; attempt < 20 && handle == nullptr; ++attempt) {
        if (fd >= 0)
            close(fd);
        uint16_t port = 0;
        fd = device_socket(&port);
        if (fd < 0) {
            std::perror("subproject consumer: device socket");
            return 1;
        }
        rc = olvadi_create(&handle, "127.0.0.2", port, 2000);
        if (rc != OLVADI_OK && rc != OLVADI_ERR_BIND)
            return fail("olvadi_create", rc);
    }
    if (handle == nullptr)
        return fail("olvadi_create", rc);

    std::thread device(answer_timestamp, fd);
    uint32_t seconds = 0, microseconds = 0;
    rc = olvadi_timestamp_get(handle, &seconds, &microseconds);
    device.join();
    close(fd);
    int32_t destroyed = olvadi_destroy(handle);
    if (rc != OLVADI_OK)
        return fail("olvadi_timestamp_get", rc);
    if (destroyed != OLVADI_OK)
        return fail("olvadi_destroy", destroyed);
    if (seconds != 12 || microseconds != 345678) {
        std::fprintf(stderr, "subproject consumer: timestamp %u %u, not 12 345678\n", seconds, microseconds);
        return 1;
    }
    std::printf("subproject consumer: olvadi %u.%u; \"not-an-address\" refused with %d; timestamp %u %u\n",
                unsigned(version >> 8), unsigned(version & 0xFF), int(OLVADI_ERR_ARGUMENT), seconds, microseconds);
    return 0;
}
