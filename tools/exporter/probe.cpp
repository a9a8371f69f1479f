/*
 * Reads a device's points and timestamp through the olvadi library, over handles kept in a pool
 * under "address:port". A probe finds or adds its entry under the pool's lock and counts itself in
 * users, then waits on the entry for its turn, settles the reply timeout, opens or reuses the
 * handle, and reads the points before the timestamp. While it runs, the handle belongs to the
 * probe that has the turn, so network calls are made without the pool's lock. The pool's lock may
 * be taken with turn_lock held; the reverse order would risk a deadlock.
 */
#include "probe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "olvadi.h"

namespace exporter {

namespace {

using clock_type = std::chrono::steady_clock;

// The largest UDP/IPv4 payload: no frame, request or reply, is longer.
constexpr uint32_t DATAGRAM_MAX = 65507;
constexpr uint32_t FRAME_OVERHEAD = 10;
// What a point adds to a request: 4 bytes of id, 2 of length and 2 of zero. In a reply it adds its
// own length instead.
constexpr uint32_t READ_ENTRY = 8;
// Debug output shows at most this much of a frame.
constexpr size_t DEBUG_FRAME_BYTES = 256;

// No destructor closes the handle, so whoever drops an entry must call olvadi_destroy first.
struct device_entry {
    // Taken for the whole probe: busy under turn_lock, waited for on turn.
    // (A condition variable rather than a timed mutex, whose timed lock
    // ThreadSanitizer cannot follow.)
    std::mutex turn_lock;
    std::condition_variable turn;
    bool busy = false;
    olvadi_handle *handle = nullptr;
    uint32_t timeout_ms = 0; // the handle's reply timeout
    clock_type::time_point last_used;
    int users = 0; // probes holding or waiting for the entry, under the pool's lock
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

void put_be16(std::vector<uint8_t> *f, uint32_t v)
{
    f->push_back(static_cast<uint8_t>(v >> 8));
    f->push_back(static_cast<uint8_t>(v));
}

std::string frame_text(const std::vector<uint8_t> &f)
{
    // The sequence byte (offset 6) is the library's own; the public
    // interface does not show it.
    std::string s;
    size_t n = std::min(f.size(), DEBUG_FRAME_BYTES);
    for (size_t i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += i == 6 ? std::string("ss") : hex(&f[i], 1);
    }
    if (f.size() > n)
        s += " ... (" + std::to_string(f.size()) + " bytes)";
    return s;
}

// The frames of one read, laid out as the protocol carries them.
void describe_read(const module &m, size_t first, size_t end, const probe_outcome *o, std::string *debug)
{
    // Bytes 2 and 3 stay zero until the frame is complete, since they hold its whole length. One
    // 2-byte point gives a request of 8 + 8 + 2 = 18 bytes, so 00 12, and a reply of 8 + 2 + 2 =
    // 12, so 00 0C.
    std::vector<uint8_t> request{0xF0, 0x5A, 0, 0, 0x83, 0x12, 0, 0};
    std::vector<uint8_t> reply{0xF0, 0x5A, 0, 0, 0x83, 0x52, 0, 0};
    for (size_t i = first; i < end; ++i) {
        const point &p = m.points[i];
        for (int s = 24; s >= 0; s -= 8)
            request.push_back(static_cast<uint8_t>(p.id >> s));
        put_be16(&request, p.length);
        put_be16(&request, 0);
        if (o)
            reply.insert(reply.end(), o->values[i].begin(), o->values[i].end());
    }
    for (std::vector<uint8_t> *f : {&request, &reply}) {
        f->push_back(0xA5);
        f->push_back(0x0F);
        (*f)[2] = static_cast<uint8_t>(f->size() >> 8);
        (*f)[3] = static_cast<uint8_t>(f->size());
    }
    *debug += "  sent:     " + frame_text(request) + "\n";
    if (o)
        *debug += "  received: " + frame_text(reply) + "\n";
}

void describe_result(const char *call, int32_t code, double seconds, std::string *debug)
{
    *debug += std::string(call) + ": result " + std::to_string(code) + " (" + olvadi_result_text(code) + ") after " +
              format_value(std::round(seconds * 1e6) / 1e6) + " s\n";
}

} // namespace

// The lock covers the map, the users counts and handles_open. max_handles limits the entries in
// the map, whether or not they have an open handle.
struct device_pool {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<device_entry>> devices;
    size_t max_handles = 0;
    size_t handles_open = 0; // under lock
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

// Removes idle entries but counts only those that had a handle. users is tested before last_used
// is read, because a running probe writes last_used without the pool's lock.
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
            // A probe that has finished but is still giving up its turn holds its own shared_ptr,
            // so the entry outlives its removal here.
            it = pool->devices.erase(it);
        } else {
            ++it;
        }
    }
    return closed;
}

probe_status probe_device(device_pool *pool, const target &t, const module &m, double budget_seconds,
                          probe_outcome *outcome, std::string *debug)
{
    const auto start = clock_type::now();
    const auto deadline = start + std::chrono::duration_cast<clock_type::duration>(
                                      std::chrono::duration<double>(std::max(budget_seconds, 0.0)));
    const std::string key = t.address + ":" + std::to_string(t.port);
    std::shared_ptr<device_entry> entry;
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        auto it = pool->devices.find(key);
        if (it == pool->devices.end()) {
            // Only a new device is refused when the pool is full; one that has an entry is still
            // served.
            if (pool->devices.size() >= pool->max_handles)
                return probe_status::no_room;
            it = pool->devices.emplace(key, std::make_shared<device_entry>()).first;
            it->second->last_used = start;
        }
        entry = it->second;
        ++entry->users;
    }
    probe_outcome o;
    // Every return after ++users must go through here, once, to undo it. A failure empties the
    // values, so a timestamp that fails after a good read discards the read too. This runs before
    // release gives up the turn.
    auto finish = [&](int32_t code) {
        o.result_code = code;
        o.duration_seconds = seconds_since(start);
        if (code != 0)
            o.values.clear();
        *outcome = std::move(o);
        std::lock_guard<std::mutex> guard(pool->lock);
        --entry->users;
        return probe_status::done;
    };

    const size_t frames = read_frames(m, nullptr, 0);
    const size_t exchanges = frames + (m.timestamp ? 1 : 0);
    if (debug)
        *debug += "probe of " + key + " with module " + m.name + ": " + std::to_string(exchanges) +
                  " exchange(s) within " + format_value(std::round(budget_seconds * 1e4) / 10) + " ms\n";
    {
        std::unique_lock<std::mutex> lock(entry->turn_lock);
        // False only if the device is still busy at the deadline. A free device passes even with
        // no time left, and a zero budget is then stopped by the test of wanted.
        if (!entry->turn.wait_until(lock, deadline, [&] { return !entry->busy; })) {
            if (debug)
                *debug += "another probe of this device held it until the time ran out; nothing sent\n";
            return finish(OLVADI_ERR_RX_TIMEOUT);
        }
        entry->busy = true;
    }
    // Gives the device to the next probe however this one ends.
    struct turn_release {
        device_entry *e;
        ~turn_release()
        {
            {
                std::lock_guard<std::mutex> lock(e->turn_lock);
                e->busy = false;
            }
            e->turn.notify_one();
        }
    } release{entry.get()};

    // Each exchange gets an equal share of the budget: of the whole one as a
    // rule, of what is left when another probe of the device made this one
    // wait. A millisecond of slack keeps the usual handle when the few
    // microseconds spent so far round the share down.
    const double budget_ms = budget_seconds * 1000;
    // With 1.5 s for three exchanges the nominal share is 500 ms. If 1499.98 ms are left, the
    // slack gives 1500.98 / 3, still 500; without it the share would be 499 and the kept handle
    // would be reopened. After a wait of 600 ms the share is 901 / 3, so 300.
    const double left_ms = std::chrono::duration<double, std::milli>(deadline - clock_type::now()).count() + 1;
    const auto nominal = static_cast<uint32_t>(
        std::min(budget_ms / static_cast<double>(exchanges), static_cast<double>(TIMEOUT_MAX_MS)));
    // left_ms can be negative after a late wake-up, and converting a negative double to an
    // unsigned type is undefined, hence the lower bound of 0.
    const auto allowed = static_cast<uint32_t>(
        std::clamp(left_ms / static_cast<double>(exchanges), 0.0, static_cast<double>(TIMEOUT_MAX_MS)));
    const uint32_t wanted = std::min(nominal, allowed);
    // Shares are cut to whole milliseconds: 2 ms over three exchanges is 0.67 each, which becomes
    // 0.
    if (wanted == 0) {
        if (debug)
            *debug += "less than a millisecond per exchange is left; nothing sent\n";
        entry->last_used = clock_type::now();
        return finish(OLVADI_ERR_RX_TIMEOUT);
    }
    // The timeout is fixed when a handle is created, so a different one needs a new handle. Having
    // the turn is enough to destroy the old one; the pool's lock is needed only for the count.
    if (entry->handle && entry->timeout_ms != wanted) {
        if (debug)
            *debug += "closing the kept handle, whose reply timeout is " + std::to_string(entry->timeout_ms) +
                      " ms\n";
        olvadi_destroy(entry->handle);
        entry->handle = nullptr;
        std::lock_guard<std::mutex> guard(pool->lock);
        --pool->handles_open;
    }
    if (!entry->handle) {
        int32_t code = olvadi_create(&entry->handle, t.address.c_str(), t.port, wanted);
        if (debug)
            describe_result(("olvadi_create(" + key + ", reply timeout " + std::to_string(wanted) + " ms)").c_str(),
                            code, seconds_since(start), debug);
        // With the handle null, the next probe creates one afresh and nothing tries to destroy it.
        // The entry stays and takes up a place in the pool until pool_close_idle removes it.
        if (code != 0) {
            entry->handle = nullptr;
            entry->last_used = clock_type::now();
            return finish(code);
        }
        entry->timeout_ms = wanted;
        // This guard has to end with the block, because finish locks the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> guard(pool->lock);
        ++pool->handles_open;
    } else if (debug) {
        *debug += "kept handle, reply timeout " + std::to_string(entry->timeout_ms) + " ms\n";
    }

    int32_t code = 0;
    if (!m.points.empty()) {
        std::vector<olvadi_value> items(m.points.size());
        o.values.resize(m.points.size());
        for (size_t i = 0; i < m.points.size(); ++i) {
            items[i].id = m.points[i].id;
            items[i].length = m.points[i].length;
            // Values of up to 4 bytes come back in items[i].value. Longer ones are written
            // straight into o.values[i], which must not be resized before the call returns, as
            // items points into its storage.
            if (m.points[i].length > 4) {
                o.values[i].resize(m.points[i].length);
                items[i].data = o.values[i].data();
            }
        }
        const auto t0 = clock_type::now();
        code = olvadi_values_get(entry->handle, items.data(), static_cast<uint16_t>(items.size()));
        if (code == 0) {
            for (size_t i = 0; i < m.points.size(); ++i) {
                const uint16_t n = m.points[i].length;
                if (n > 4)
                    continue;
                // Unpacks the number high byte first, the order describe_read shows: for n = 2,
                // 0x0102 is shifted by 8 and then 0, giving 01 02.
                o.values[i].resize(n);
                for (uint16_t b = 0; b < n; ++b)
                    o.values[i][b] = static_cast<uint8_t>(items[i].value >> (8 * (n - 1 - b)));
            }
        }
        if (debug) {
            describe_result(("olvadi_values_get(" + std::to_string(items.size()) + " points)").c_str(), code,
                            seconds_since(t0), debug);
            // Now the frames' first points are needed as well as their number. The frames shown
            // are rebuilt from the module and the values, not captured from the network.
            std::vector<size_t> firsts(frames);
            read_frames(m, firsts.data(), firsts.size());
            for (size_t f = 0; f < frames; ++f)
                describe_read(m, firsts[f], f + 1 < frames ? firsts[f + 1] : m.points.size(),
                              code == 0 ? &o : nullptr, debug);
        }
    }
    // code is still 0 when the module has no points, so a module with only a timestamp gets here;
    // a failed read skips it.
    if (code == 0 && m.timestamp) {
        const auto t0 = clock_type::now();
        code = olvadi_timestamp_get(entry->handle, &o.timestamp[0], &o.timestamp[1]);
        if (debug) {
            describe_result("olvadi_timestamp_get", code, seconds_since(t0), debug);
            std::vector<uint8_t> request{0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x05, 0, 0, 0xA5, 0x0F};
            *debug += "  sent:     " + frame_text(request) + "\n";
            if (code == 0) {
                std::vector<uint8_t> reply{0xF0, 0x5A, 0x00, 0x12, 0x83, 0x45, 0, 0};
                for (uint32_t w : o.timestamp)
                    for (int s = 24; s >= 0; s -= 8)
                        reply.push_back(static_cast<uint8_t>(w >> s));
                reply.push_back(0xA5);
                reply.push_back(0x0F);
                *debug += "  received: " + frame_text(reply) + "\n";
            }
        }
    }
    // Set before finish drops users: the pool's lock taken there makes the new time visible to
    // pool_close_idle.
    entry->last_used = clock_type::now();
    return finish(code);
}

} // namespace exporter
