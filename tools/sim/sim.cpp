#include "sim.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "values_file.h"

namespace {

// How long one receive waits before looking at the stop flag again: the bound
// on how long sim_stop takes.
constexpr uint32_t POLL_MS = 20;
// What next_request gives when the wait ended with no request: something
// else fell due.
constexpr int32_t NOTHING_DUE = -2;

// The counters as the serving thread keeps them; read by other threads.
struct live_counters {
    std::atomic<uint64_t> timestamp_reads{0};
    std::atomic<uint64_t> values_reads{0};
    std::atomic<uint64_t> values_writes{0};
    std::atomic<uint64_t> dropped[DROP_REASON_COUNT]{};
    std::atomic<uint64_t> replies_sent{0};
    std::atomic<uint64_t> send_failures{0};
    std::atomic<uint64_t> receive_errors{0};
    std::atomic<uint64_t> entries_stored{0};
};

} // namespace

struct sim_device {
    plat_socket socket = PLAT_INVALID_SOCKET;
    plat_endpoint local{};
    bool net_started = false;
    uint64_t started_us = 0;
    value_store store;
    live_counters counters;
    fault_injector faults;
    std::atomic<bool> stopping{false};
    std::thread server;
    // One request and one reply at a time; a datagram never exceeds the request buffer.
    std::vector<uint8_t> request = std::vector<uint8_t>(FRAME_MAX);
    std::vector<uint8_t> reply = std::vector<uint8_t>(REPLY_CAPACITY);
};

namespace {

void count(std::atomic<uint64_t> &counter, uint64_t by = 1)
{
    counter.fetch_add(by, std::memory_order_relaxed);
}

// One datagram from the device's socket.
bool transmit(void *context, const uint8_t *frame, uint32_t length, const plat_endpoint *to)
{
    sim_device *device = static_cast<sim_device *>(context);
    // Counted first, so that whoever receives the reply already sees it counted;
    // taken back if the socket refuses it.
    count(device->counters.replies_sent);
    int32_t sent = plat_sendto(device->socket, frame, static_cast<int32_t>(length), to);
    if (sent != static_cast<int32_t>(length)) {
        device->counters.replies_sent.fetch_sub(1, std::memory_order_relaxed);
        count(device->counters.send_failures);
        return false;
    }
    return true;
}

// Every reply leaves through here, past the fault injector (faults.h).
void send_reply(sim_device *device, const uint8_t *frame, uint32_t length, const plat_endpoint *to)
{
    fault_injector_reply(&device->faults, frame, length, to, transmit, device);
}

void handle_datagram(sim_device *device, uint32_t length, const plat_endpoint *from)
{
    uint64_t uptime_us = plat_monotonic_us() - device->started_us;
    request_outcome o = answer_request(&device->store, uptime_us, device->request.data(), length,
                                       device->reply.data());
    live_counters &c = device->counters;
    if (o.dropped) {
        count(c.dropped[o.reason]);
        return;
    }
    // Counted before the reply leaves, so that whoever got the reply sees the count.
    if (o.command == CMD_TIMESTAMP_READ)
        count(c.timestamp_reads);
    else if (o.command == CMD_VALUES_READ)
        count(c.values_reads);
    else
        count(c.values_writes);
    count(c.entries_stored, o.entries_stored);
    if (o.reply)
        send_reply(device, device->reply.data(), o.reply_length, from);
}

// The next request, waiting at most `wait_us`: with the socket's receive
// timeout (armed with POLL_MS) when nothing else is due sooner, and
// otherwise with a wait to the microsecond. A late reply then leaves when it
// is due; the receive timeout, counted in scheduler ticks, would send it a
// tick or two later.
int32_t next_request(sim_device *device, uint64_t wait_us, plat_endpoint *from)
{
    const auto capacity = static_cast<int32_t>(device->request.size());
    if (wait_us >= uint64_t{POLL_MS} * 1000)
        return plat_recvfrom(device->socket, device->request.data(), capacity, from);
    int ready = plat_wait_readable(device->socket, static_cast<uint32_t>(wait_us));
    if (ready == 0)
        return NOTHING_DUE;
    if (ready < 0)
        return -1;
    return plat_recvfrom_ready(device->socket, device->request.data(), capacity, from);
}

void serve(sim_device *device)
{
    while (!device->stopping.load(std::memory_order_acquire)) {
        // Late replies go out when due, without holding up anything else.
        fault_injector_send_due(&device->faults, transmit, device);
        uint64_t wait_us = fault_injector_wait_us(&device->faults, uint64_t{POLL_MS} * 1000);
        plat_endpoint from{};
        int32_t n = next_request(device, wait_us, &from);
        if (n == NOTHING_DUE)
            continue;
        if (n < 0) {
            plat_error e = plat_last_error();
            if (e == PLAT_ERROR_TIMED_OUT || e == PLAT_ERROR_WOULD_BLOCK || e == PLAT_ERROR_INTERRUPTED)
                continue;
            count(device->counters.receive_errors);
            // Do not spin on a socket that keeps failing.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // Only IPv4 senders can be answered.
        if (!from.ipv4)
            continue;
        handle_datagram(device, static_cast<uint32_t>(n), &from);
    }
}

void release(sim_device *device)
{
    fault_injector_close(&device->faults);
    if (device->socket != PLAT_INVALID_SOCKET)
        plat_socket_close(device->socket);
    if (device->net_started)
        plat_net_stop();
    delete device;
}

} // namespace

sim_device *sim_start(const sim_options &options, std::string *error)
{
    std::vector<value_entry> values;
    if (!options.values_path.empty() && !load_values_file(options.values_path, &values, error))
        return nullptr;

    sim_device *device = new sim_device;
    for (const value_entry &v : values)
        device->store.values[v.id] = v.bytes;

    if (plat_net_start() != 0) {
        *error = "the socket layer did not start";
        release(device);
        return nullptr;
    }
    device->net_started = true;
    device->socket = plat_udp_socket();
    plat_endpoint want{true, options.port, options.address};
    std::string where = sim_address_text(options.address) + ":" + std::to_string(options.port);
    if (device->socket == PLAT_INVALID_SOCKET) {
        *error = "could not create a UDP socket";
        release(device);
        return nullptr;
    }
    if (plat_bind(device->socket, &want) != 0 || plat_socket_name(device->socket, &device->local) != 0) {
        *error = "could not bind " + where + " (in use, or not an address of this machine)";
        release(device);
        return nullptr;
    }
    if (plat_set_receive_timeout(device->socket, POLL_MS) != 0) {
        *error = "could not set the socket's receive timeout";
        release(device);
        return nullptr;
    }
    // Best effort: an ICMP error from a reply to a closed port must not fail later receives,
    // and a larger receive buffer rides out bursts from many clients.
    plat_socket_ignore_icmp_errors(device->socket);
    plat_set_receive_buffer(device->socket, 1 << 20);
    if (!fault_injector_open(&device->faults, options.faults, device->local.address, error)) {
        release(device);
        return nullptr;
    }

    device->started_us = plat_monotonic_us();
    device->server = std::thread(serve, device);
    return device;
}

void sim_stop(sim_device *device)
{
    if (device == nullptr)
        return;
    device->stopping.store(true, std::memory_order_release);
    if (device->server.joinable())
        device->server.join();
    release(device);
}

uint32_t sim_address(const sim_device *device)
{
    return device->local.address;
}

uint16_t sim_port(const sim_device *device)
{
    return device->local.port;
}

sim_counters sim_counters_get(const sim_device *device)
{
    const live_counters &c = device->counters;
    sim_counters s;
    s.timestamp_reads = c.timestamp_reads.load();
    s.values_reads = c.values_reads.load();
    s.values_writes = c.values_writes.load();
    for (int r = 0; r < DROP_REASON_COUNT; ++r) {
        s.dropped[r] = c.dropped[r].load();
        if (r != DROP_REPLY_TOO_LARGE)
            s.malformed += s.dropped[r];
    }
    s.replies_sent = c.replies_sent.load();
    s.send_failures = c.send_failures.load();
    s.receive_errors = c.receive_errors.load();
    s.entries_stored = c.entries_stored.load();
    fault_injector_counts(&device->faults, s.faults);
    return s;
}

std::vector<sim_fault_event> sim_fault_events_take(sim_device *device)
{
    return fault_injector_take_events(&device->faults);
}

bool sim_value_get(sim_device *device, uint32_t id, std::vector<uint8_t> *bytes)
{
    std::lock_guard<std::mutex> held(device->store.lock);
    auto it = device->store.values.find(id);
    if (it == device->store.values.end())
        return false;
    *bytes = it->second;
    return true;
}

void sim_value_set(sim_device *device, uint32_t id, const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> held(device->store.lock);
    device->store.values[id] = bytes;
}

std::string sim_counters_text(const sim_counters &c)
{
    std::string text = "timestamp_reads=" + std::to_string(c.timestamp_reads) +
                       " values_reads=" + std::to_string(c.values_reads) +
                       " values_writes=" + std::to_string(c.values_writes) +
                       " entries_stored=" + std::to_string(c.entries_stored) +
                       " replies_sent=" + std::to_string(c.replies_sent) +
                       " send_failures=" + std::to_string(c.send_failures) +
                       " receive_errors=" + std::to_string(c.receive_errors) +
                       " malformed=" + std::to_string(c.malformed);
    for (int r = 0; r < DROP_REASON_COUNT; ++r)
        text += std::string(" dropped_") + drop_reason_name(static_cast<drop_reason>(r)) + "=" +
                std::to_string(c.dropped[r]);
    for (int f = SIM_FAULT_DROP; f < SIM_FAULT_COUNT; ++f)
        text += std::string(" fault_") + sim_fault_name(static_cast<sim_fault>(f)) + "=" +
                std::to_string(c.faults[f]);
    return text;
}

std::string sim_address_text(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}
