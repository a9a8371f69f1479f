/*
 * Answers UDP requests for many simulated devices from a few threads. Starting a farm binds the
 * sockets one by one and launches the threads only when the device list is complete; each thread
 * then registers its share with epoll and answers each datagram from the store of the device it
 * reached. The list stays fixed while threads run, so they read it without a lock and share only
 * the atomic stop flag and reply count. Stopping joins the threads before it closes sockets and
 * frees the farm.
 */
#include "device_farm_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "request.h"
#include "value_store.h"

namespace {

// How long a serving thread waits before looking at the stop flag again.
constexpr int POLL_MS = 20;

struct device {
    int fd = -1;
    uint32_t address = 0x7F000002;
    uint16_t port = 0;
    value_store store;
};

} // namespace

struct device_farm {
    std::vector<std::unique_ptr<device>> devices;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> replies{0};
    // Subtracted from the current time for each request, so the devices' clock counts microseconds
    // from the start of the farm.
    uint64_t started_us = 0;
};

namespace {

void serve(device_farm *farm, unsigned index, unsigned count, farm_layout layout)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    const size_t n = farm->devices.size();
    for (size_t d = 0; d < n; ++d) {
        // With 10 devices and 4 threads, device 5 goes to thread 5 * 4 / 10 = 2 in blocks, but to
        // 5 % 4 = 1 in round robin.
        if ((layout == FARM_BLOCKS ? d * count / n : d % count) != index)
            continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The event carries the device's index, which leads to both its socket and its store.
        ev.data.u64 = d;
        epoll_ctl(ep, EPOLL_CTL_ADD, farm->devices[d]->fd, &ev);
    }
    std::vector<uint8_t> request(FRAME_MAX);
    std::vector<uint8_t> reply(REPLY_CAPACITY);
    epoll_event events[64];
    uint64_t replies = 0;
    while (!farm->stopping.load(std::memory_order_relaxed)) {
        // This n is the number of events and hides the device count above. On a timeout or an
        // error it is 0 or -1, the loop below does nothing, and the stop flag is read again.
        int n = epoll_wait(ep, events, 64, POLL_MS);
        for (int e = 0; e < n; ++e) {
            device &dev = *farm->devices[events[e].data.u64];
            // One datagram per wake-up: a client waits for each reply, so
            // there is rarely a second, and epoll reports the socket again
            // if there is (which saves a receive that would find nothing).
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            ssize_t got = recvfrom(dev.fd, request.data(), request.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&from), &from_length);
            if (got < 0 || from.sin_family != AF_INET)
                continue;
            request_outcome o = answer_request(&dev.store, plat_monotonic_us() - farm->started_us, request.data(),
                                               static_cast<uint32_t>(got), reply.data());
            if (o.reply && sendto(dev.fd, reply.data(), o.reply_length, 0, reinterpret_cast<sockaddr *>(&from),
                                  from_length) >= 0)
                ++replies;
        }
        // Counting locally spares the threads a shared atomic write per reply. The public count
        // can therefore lag by up to 1,087 per thread: 1,023 left over plus a batch of 64.
        if (replies >= 1024) {
            farm->replies.fetch_add(replies, std::memory_order_relaxed);
            replies = 0;
        }
    }
    farm->replies.fetch_add(replies, std::memory_order_relaxed);
    close(ep);
}

} // namespace

namespace {

// first_address 0: every device on 127.0.0.2, each on a port of its own.
device_farm *start(size_t devices, unsigned threads, farm_layout layout, uint32_t first_address, std::string *error)
{
    auto *farm = new device_farm;
    farm->started_us = plat_monotonic_us();
    uint32_t address = first_address;
    uint16_t port = 0;
    for (size_t i = 0; i < devices; ++i) {
        auto dev = std::make_unique<device>();
        if (first_address != 0) {
            while ((address & 0xFF) == 0 || (address & 0xFF) == 0xFF)
                ++address;
            dev->address = address++;
        }
        dev->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(dev->address);
        a.sin_port = htons(port);
        socklen_t size = sizeof a;
        // Room for a burst from every client at once.
        int buffer = 1 << 18;
        // getsockname replaces the port 0 in a with the one the system chose.
        if (dev->fd < 0 || bind(dev->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(dev->fd, reinterpret_cast<sockaddr *>(&a), &size) != 0) {
            *error = std::string("device socket: ") + std::strerror(errno);
            // This device is not in the list yet, so farm_stop would miss its socket. The error
            // text is made first because these calls may change errno.
            if (dev->fd >= 0)
                close(dev->fd);
            farm_stop(farm);
            return nullptr;
        }
        setsockopt(dev->fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        dev->port = ntohs(a.sin_port);
        // Later devices bind to the first one's port; if it is taken at one of their addresses,
        // the whole start fails.
        if (first_address != 0)
            port = dev->port;
        farm->devices.push_back(std::move(dev));
    }
    for (unsigned t = 0; t < threads; ++t)
        farm->threads.emplace_back(serve, farm, t, threads, layout);
    return farm;
}

} // namespace

device_farm *farm_start(size_t devices, unsigned threads, farm_layout layout, std::string *error)
{
    return start(devices, threads, layout, 0, error);
}

device_farm *farm_start_one_port(size_t devices, unsigned threads, uint32_t first_address, std::string *error)
{
    return start(devices, threads, FARM_BLOCKS, first_address, error);
}

uint32_t farm_address(const device_farm *farm, size_t device)
{
    return farm->devices[device]->address;
}

void farm_value_set(device_farm *farm, size_t device, uint32_t id, const uint8_t *bytes, size_t length)
{
    store_put(&farm->devices[device]->store, id, bytes, static_cast<uint32_t>(length));
}

void farm_stop(device_farm *farm)
{
    if (farm == nullptr)
        return;
    // A thread may wait up to POLL_MS before it sees the flag. Closing a socket before the join
    // would pull it from under a thread still using it.
    farm->stopping = true;
    for (std::thread &t : farm->threads)
        t.join();
    for (auto &dev : farm->devices)
        close(dev->fd);
    delete farm;
}

uint16_t farm_port(const device_farm *farm, size_t device)
{
    return farm->devices[device]->port;
}

uint64_t farm_replies(const device_farm *farm)
{
    return farm->replies.load();
}

// The total runs from the threads' start, so take the difference of two calls to measure an
// interval. A thread whose clock cannot be read adds nothing.
double farm_cpu_seconds(const device_farm *farm)
{
    double total = 0;
    for (const std::thread &t : farm->threads) {
        clockid_t id;
        timespec ts;
        if (pthread_getcpuclockid(const_cast<std::thread &>(t).native_handle(), &id) == 0 &&
            clock_gettime(id, &ts) == 0)
            total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    return total;
}

unsigned farm_threads(const device_farm *farm)
{
    return static_cast<unsigned>(farm->threads.size());
}
