#include "probe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "olvadi.h"

namespace exporter {

namespace {

using clock_type = std::chrono::steady_clock;

// The largest UDP/IPv4 payload: no frame, request or reply, is longer.
constexpr uint32_t DATAGRAM_MAX = 65507;
constexpr uint32_t FRAME_OVERHEAD = 10;
constexpr uint32_t READ_ENTRY = 8;
// The debug view lists at most this many points of a frame, and this many
// bytes of a value.
constexpr size_t DEBUG_POINTS = 16;
constexpr size_t DEBUG_VALUE_BYTES = 32;

struct device_entry {
    // Taken for the whole of a probe's exchanges, which may outlast the probe
    // itself: busy under turn_lock, waited for on turn. (A condition variable
    // rather than a timed mutex, whose timed lock ThreadSanitizer cannot
    // follow.)
    std::mutex turn_lock;
    std::condition_variable turn;
    bool busy = false;
    // The fields below are used only by whoever holds the turn.
    olvadi_handle *handle = nullptr;
    uint32_t timeout_ms = 0; // the handle's reply timeout
    // When the reply timeout of the handle's last exchange has passed: a
    // reply the device sends after this is no longer awaited.
    clock_type::time_point quiet_after;
    clock_type::time_point last_used;
    // Under the pool's lock:
    int users = 0;         // probes and exchanges holding or waiting for the entry
    bool has_slot = false; // counted against the pool's max_handles
    bool has_handle = false;
};

// Reads the digits in [from, to) and leaves *out alone on failure. "0" passes, "00" and "07" do
// not. Five digits at most keep v within 99999, so it cannot overflow before it is compared with
// max.
bool parse_decimal(const std::string &t, size_t from, size_t to, uint32_t max, uint32_t *out)
{
    if (to <= from || to - from > 5 || (to - from > 1 && t[from] == '0'))
        return false;
    uint32_t v = 0;
    for (size_t i = from; i < to; ++i) {
        if (t[i] < '0' || t[i] > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(t[i] - '0');
    }
    if (v > max)
        return false;
    *out = v;
    return true;
}

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string hex_id(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", id);
    return text;
}

void describe_result(const char *call, int32_t code, double seconds, std::string *debug)
{
    *debug += std::string(call) + ": result " + std::to_string(code) + " (" + olvadi_result_text(code) + ") after " +
              format_value(std::round(seconds * 1e6) / 1e6) + " s\n";
}

} // namespace

struct device_pool {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<device_entry>> devices;
    size_t max_handles = 0;
    // Under lock:
    size_t slots = 0;            // entries with a handle or making one
    size_t handles_open = 0;     // handles that exist
    size_t exchanges_behind = 0; // exchanges going on after their probe ended
    std::condition_variable behind_done;
};

// *out is written only once address and port have both passed. As leading zeros are refused, an
// address has one spelling and so one key in the pool.
bool parse_target(const std::string &text, target *out)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    size_t from = 0;
    for (int part = 0; part < 4; ++part) {
        // Three parts end at the next dot, the fourth at the colon. In "1.2.3.4.5:80" the fourth
        // is "4.5", which parse_decimal refuses for its dot.
        size_t to = part < 3 ? text.find('.', from) : colon;
        if (to == std::string::npos || to > colon)
            return false;
        uint32_t v;
        if (!parse_decimal(text, from, to, 255, &v) || to - from > 3)
            return false;
        from = to + 1;
    }
    uint32_t port;
    if (!parse_decimal(text, colon + 1, text.size(), 65535, &port) || port == 0)
        return false;
    out->address = text.substr(0, colon);
    out->port = static_cast<uint16_t>(port);
    return true;
}

// Returns the full count even beyond capacity, so a call with null and 0 just counts. Two points
// of 40000 bytes need two frames, as 10 + 40000 + 40000 exceeds 65507; no points need none.
size_t read_frames(const module &m, size_t *first_points, size_t capacity)
{
    size_t frames = 0;
    uint32_t request = DATAGRAM_MAX, reply = DATAGRAM_MAX; // full: the first point starts a frame
    for (size_t i = 0; i < m.points.size(); ++i) {
        // Points shorter than 8 bytes fill the request first, at 8187 of them (10 + 8 * 8187 =
        // 65506); longer ones fill the reply first.
        if (request + READ_ENTRY > DATAGRAM_MAX || reply + m.points[i].length > DATAGRAM_MAX) {
            if (frames < capacity)
                first_points[frames] = i;
            ++frames;
            request = reply = FRAME_OVERHEAD;
        }
        request += READ_ENTRY;
        reply += m.points[i].length;
    }
    return frames;
}

device_pool *pool_create(size_t max_handles)
{
    auto *pool = new device_pool;
    pool->max_handles = max_handles;
    return pool;
}

void pool_destroy(device_pool *pool)
{
    if (pool == nullptr)
        return;
    {
        std::unique_lock<std::mutex> lock(pool->lock);
        pool->behind_done.wait(lock, [&] { return pool->exchanges_behind == 0; });
    }
    for (auto &[key, entry] : pool->devices)
        if (entry->handle)
            olvadi_destroy(entry->handle);
    delete pool;
}

size_t pool_handles_open(device_pool *pool)
{
    std::lock_guard<std::mutex> guard(pool->lock);
    return pool->handles_open;
}

size_t pool_close_idle(device_pool *pool, double idle_seconds)
{
    std::lock_guard<std::mutex> guard(pool->lock);
    const auto now = clock_type::now();
    size_t closed = 0;
    for (auto it = pool->devices.begin(); it != pool->devices.end();) {
        device_entry &e = *it->second;
        // No probe holds or awaits an entry whose users count is 0, and none
        // can find it while the pool's lock is held.
        if (e.users == 0 && std::chrono::duration<double>(now - e.last_used).count() >= idle_seconds) {
            if (e.handle) {
                olvadi_destroy(e.handle);
                --pool->handles_open;
                ++closed;
            }
            if (e.has_slot)
                --pool->slots;
            it = pool->devices.erase(it);
        } else {
            ++it;
        }
    }
    return closed;
}

uint32_t kept_handle_timeout_ms(const config &c)
{
    uint32_t longest = 1;
    for (const auto &[name, m] : c.modules) {
        const size_t exchanges = read_frames(m, nullptr, 0) + (m.timestamp ? 1 : 0);
        longest = std::max(longest, static_cast<uint32_t>(m.timeout_ms / std::max<size_t>(exchanges, 1)));
    }
    return longest;
}

namespace {

// What a probe's exchanges found, filled in by whoever makes them.
struct exchange_job {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false; // under lock, as is what follows once it is set
    int32_t code = 0;
    probe_outcome outcome;
    std::string trace;
};

std::string point_list(const module &m, size_t first, size_t end)
{
    std::string s;
    for (size_t i = first; i < end && i < first + DEBUG_POINTS; ++i)
        s += (i > first ? ", " : "") + hex_id(m.points[i].id) + " (" + std::to_string(m.points[i].length) + ")";
    if (end - first > DEBUG_POINTS)
        s += " and " + std::to_string(end - first - DEBUG_POINTS) + " more";
    return s;
}

std::string value_text(const std::vector<uint8_t> &v)
{
    std::string s = hex(v.data(), std::min(v.size(), DEBUG_VALUE_BYTES));
    if (v.size() > DEBUG_VALUE_BYTES)
        s += " ... (" + std::to_string(v.size()) + " bytes)";
    return s;
}

// The module's exchanges over the entry's handle, whose turn the caller
// holds. Only what the exporter itself asked for and was given goes into
// the trace: the library's frames are its own.
int32_t make_exchanges(device_entry *e, const module &m, probe_outcome *o, std::string *trace)
{
    const auto timeout = std::chrono::milliseconds(e->timeout_ms);
    int32_t code = 0;
    if (!m.points.empty()) {
        std::vector<olvadi_value> items(m.points.size());
        o->values.resize(m.points.size());
        for (size_t i = 0; i < m.points.size(); ++i) {
            items[i].id = m.points[i].id;
            items[i].length = m.points[i].length;
            if (m.points[i].length > 4) {
                o->values[i].resize(m.points[i].length);
                items[i].data = o->values[i].data();
            }
        }
        const auto t0 = clock_type::now();
        e->quiet_after = t0 + timeout * std::max<size_t>(read_frames(m, nullptr, 0), 1);
        code = olvadi_values_get(e->handle, items.data(), static_cast<uint16_t>(items.size()));
        if (code == 0) {
            for (size_t i = 0; i < m.points.size(); ++i) {
                const uint16_t n = m.points[i].length;
                if (n > 4)
                    continue;
                o->values[i].resize(n);
                for (uint16_t b = 0; b < n; ++b)
                    o->values[i][b] = static_cast<uint8_t>(items[i].value >> (8 * (n - 1 - b)));
            }
        }
        if (trace) {
            describe_result(("olvadi_values_get(" + std::to_string(items.size()) + " points)").c_str(), code,
                            seconds_since(t0), trace);
            const size_t frames = read_frames(m, nullptr, 0);
            std::vector<size_t> firsts(frames);
            read_frames(m, firsts.data(), firsts.size());
            *trace += "  asked for (id and length), in " + std::to_string(frames) +
                      " request(s) as the library packs them:\n";
            for (size_t f = 0; f < frames; ++f)
                *trace += "    " + point_list(m, firsts[f], f + 1 < frames ? firsts[f + 1] : m.points.size()) + "\n";
            if (code == 0) {
                *trace += "  values the library returned:\n";
                for (size_t i = 0; i < m.points.size() && i < DEBUG_POINTS; ++i)
                    *trace += "    " + hex_id(m.points[i].id) + ": " + value_text(o->values[i]) + "\n";
                if (m.points.size() > DEBUG_POINTS)
                    *trace += "    and " + std::to_string(m.points.size() - DEBUG_POINTS) + " more\n";
            }
        }
    }
    if (code == 0 && m.timestamp) {
        const auto t0 = clock_type::now();
        e->quiet_after = t0 + timeout;
        code = olvadi_timestamp_get(e->handle, &o->timestamp[0], &o->timestamp[1]);
        if (trace) {
            describe_result("olvadi_timestamp_get", code, seconds_since(t0), trace);
            if (code == 0)
                *trace += "  words the library returned: first " + std::to_string(o->timestamp[0]) + ", second " +
                          std::to_string(o->timestamp[1]) + "\n";
        }
    }
    if (code == 0)
        e->quiet_after = clock_type::now(); // every reply is in: nothing is awaited
    e->last_used = clock_type::now();
    return code;
}

void release_turn(device_entry *e)
{
    {
        std::lock_guard<std::mutex> lock(e->turn_lock);
        e->busy = false;
    }
    e->turn.notify_one();
}

// Whether the process may bind ports below privileged_ports_end(): bit 10
// (CAP_NET_BIND_SERVICE) of its effective capabilities.
bool may_bind_privileged_ports()
{
    bool may = false;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned long long caps = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "CapEff: %llx", &caps) == 1)
                may = (caps >> 10) & 1;
        std::fclose(f);
    }
    return may;
}

// The lowest port that needs CAP_NET_BIND_SERVICE to bind.
unsigned privileged_ports_end()
{
    unsigned start = 1024;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
        if (std::fscanf(f, "%u", &start) != 1)
            start = 1024;
        std::fclose(f);
    }
    return start;
}

} // namespace

probe_status probe_device(device_pool *pool, const target &t, const module &m, double budget_seconds,
                          uint32_t handle_timeout_ms, probe_outcome *outcome, std::string *debug)
{
    const auto start = clock_type::now();
    const auto deadline = start + std::chrono::duration_cast<clock_type::duration>(
                                      std::chrono::duration<double>(std::max(budget_seconds, 0.0)));
    const std::string key = t.address + ":" + std::to_string(t.port);
    std::shared_ptr<device_entry> entry;
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        auto it = pool->devices.find(key);
        if (it == pool->devices.end() || !it->second->has_slot) {
            // Only devices with a handle, or a probe making one, count.
            if (pool->slots >= pool->max_handles)
                return probe_status::no_room;
            if (it == pool->devices.end()) {
                it = pool->devices.emplace(key, std::make_shared<device_entry>()).first;
                it->second->last_used = start;
            }
            it->second->has_slot = true;
            ++pool->slots;
        }
        entry = it->second;
        ++entry->users;
    }
    // Leaves the entry; one without a handle that nobody else holds gives
    // its slot back and leaves the pool, so that a device that cannot be
    // reached keeps no room from others.
    auto leave = [pool](const std::shared_ptr<device_entry> &e, const std::string &k) {
        std::lock_guard<std::mutex> guard(pool->lock);
        if (--e->users == 0 && !e->has_handle) {
            if (e->has_slot) {
                e->has_slot = false;
                --pool->slots;
            }
            auto it = pool->devices.find(k);
            if (it != pool->devices.end() && it->second == e)
                pool->devices.erase(it);
        }
    };
    probe_outcome o;
    auto finish = [&](int32_t code) {
        o.result_code = code;
        o.duration_seconds = seconds_since(start);
        if (code != 0)
            o.values.clear();
        *outcome = std::move(o);
        leave(entry, key);
        return probe_status::done;
    };

    const size_t exchanges = read_frames(m, nullptr, 0) + (m.timestamp ? 1 : 0);
    if (debug)
        *debug += "probe of " + key + " with module " + m.name + ": " + std::to_string(exchanges) +
                  " exchange(s) within " + format_value(std::round(budget_seconds * 1e4) / 10) + " ms\n";
    {
        std::unique_lock<std::mutex> lock(entry->turn_lock);
        if (!entry->turn.wait_until(lock, deadline, [&] { return !entry->busy; })) {
            if (debug)
                *debug += "another probe's exchanges with this device went on until the time ran out; nothing sent\n";
            return finish(OLVADI_ERR_RX_TIMEOUT);
        }
        entry->busy = true;
    }

    // The handle keeps its reply timeout, the longest any module's exchange
    // is given, whoever probes and however long it waited; a probe with less
    // time ends at its own deadline while its exchanges finish on the handle.
    // A new timeout (after a reload) remakes the handle, but only once the
    // device is no longer awaited on the old one: a late reply to the old
    // handle would otherwise reach the new one's socket.
    if (entry->handle && entry->timeout_ms != handle_timeout_ms) {
        if (entry->quiet_after > deadline) {
            if (debug)
                *debug += "the kept handle's reply timeout " + std::to_string(entry->timeout_ms) +
                          " ms is to change, and its last exchange may be answered until after this probe's time; "
                          "nothing sent\n";
            release_turn(entry.get());
            return finish(OLVADI_ERR_RX_TIMEOUT);
        }
        std::this_thread::sleep_until(entry->quiet_after);
        if (debug)
            *debug += "closing the kept handle, whose reply timeout is " + std::to_string(entry->timeout_ms) +
                      " ms\n";
        olvadi_destroy(entry->handle);
        entry->handle = nullptr;
        std::lock_guard<std::mutex> guard(pool->lock);
        --pool->handles_open;
        entry->has_handle = false;
    }
    if (!entry->handle) {
        int32_t code = olvadi_create(&entry->handle, t.address.c_str(), t.port, handle_timeout_ms);
        if (debug) {
            describe_result(("olvadi_create(" + key + ", reply timeout " + std::to_string(handle_timeout_ms) + " ms)")
                                .c_str(),
                            code, seconds_since(start), debug);
            if (code == OLVADI_ERR_BIND && t.port < privileged_ports_end() && !may_bind_privileged_ports())
                *debug += "  port " + std::to_string(t.port) + " is below " + std::to_string(privileged_ports_end()) +
                          ": binding it needs the capability CAP_NET_BIND_SERVICE, which the packaged unit grants\n";
        }
        if (code != 0) {
            entry->handle = nullptr;
            entry->last_used = clock_type::now();
            release_turn(entry.get());
            return finish(code);
        }
        entry->timeout_ms = handle_timeout_ms;
        entry->quiet_after = clock_type::now();
        std::lock_guard<std::mutex> guard(pool->lock);
        ++pool->handles_open;
        entry->has_handle = true;
    } else if (debug) {
        *debug += "kept handle, reply timeout " + std::to_string(entry->timeout_ms) + " ms\n";
    }

    // Inline when the exchanges end within the probe's time however long the
    // device takes; on a thread of their own otherwise, which the probe
    // leaves at its deadline. A millisecond of slack for the time spent so far.
    const auto longest = std::chrono::milliseconds(static_cast<uint64_t>(entry->timeout_ms) * exchanges);
    if (clock_type::now() + longest <= deadline + std::chrono::milliseconds(1)) {
        int32_t code = make_exchanges(entry.get(), m, &o, debug);
        release_turn(entry.get());
        return finish(code);
    }
    auto job = std::make_shared<exchange_job>();
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        ++entry->users;
        ++pool->exchanges_behind;
    }
    // The module outlives the thread: the configuration that holds it is
    // shared, and a copy is cheap next to the exchanges.
    auto held = std::make_shared<module>(m);
    const bool tracing = debug != nullptr;
    const uint32_t timeout_ms = entry->timeout_ms; // another probe may remake the handle once the turn is given
    std::thread([pool, entry, key, job, held, tracing, leave] {
        probe_outcome mine;
        std::string trace;
        int32_t code = make_exchanges(entry.get(), *held, &mine, tracing ? &trace : nullptr);
        {
            std::lock_guard<std::mutex> guard(job->lock);
            job->done = true;
            job->code = code;
            job->outcome = std::move(mine);
            job->trace = std::move(trace);
        }
        job->finished.notify_one();
        release_turn(entry.get());
        leave(entry, key);
        std::lock_guard<std::mutex> guard(pool->lock);
        if (--pool->exchanges_behind == 0)
            pool->behind_done.notify_all();
    }).detach();
    {
        std::unique_lock<std::mutex> lock(job->lock);
        if (job->finished.wait_until(lock, deadline, [&] { return job->done; })) {
            if (debug)
                *debug += job->trace;
            o.values = std::move(job->outcome.values);
            o.timestamp[0] = job->outcome.timestamp[0];
            o.timestamp[1] = job->outcome.timestamp[1];
            lock.unlock();
            return finish(job->code);
        }
    }
    if (debug)
        *debug += "the probe's time ran out; its exchanges go on over the kept handle, which takes their replies "
                  "(up to " +
                  std::to_string(timeout_ms) + " ms each)\n";
    return finish(OLVADI_ERR_RX_TIMEOUT);
}

} // namespace exporter
