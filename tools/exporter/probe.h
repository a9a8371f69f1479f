// Probes: the exchanges of one scrape with one device, over a handle that is
// kept per target between scrapes and closed after an idle time. One
// probe's exchanges at a time per device: a second probe of the same target
// waits for the first's within its own time. A probe ends by its deadline;
// exchanges that may take longer go on without it on the kept handle, which
// so takes their late replies itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config.h"
#include "exposition.h"

namespace exporter {

// "A.B.C.D:PORT": four decimal parts 0 to 255 without leading zeros, a port
// 1 to 65535. False for anything else.
struct target {
    std::string address;
    uint16_t port = 0;
};
bool parse_target(const std::string &text, target *out);

struct device_pool;

device_pool *pool_create(size_t max_handles);
// Closes every handle; no probe may be running.
void pool_destroy(device_pool *pool);

enum class probe_status {
    done,    // the outcome is filled in, success or not
    no_room, // the pool holds max_handles devices already; nothing was sent
};

// The reply timeout of every kept handle under the configuration: the
// longest share of a module's timeout that one of its exchanges may take
// (the timeout divided among the module's exchanges), at least 1 ms.
uint32_t kept_handle_timeout_ms(const config &c);

// Makes the module's exchanges with the device within `budget_seconds`:
// a read of every point (the library splits it into frames) and, when the
// module asks, the timestamp, over the device's kept handle, made with
// `handle_timeout_ms` (kept_handle_timeout_ms) when there is none. A handle
// with another timeout is remade once its last exchange's timeout has
// passed. `debug`, when not null, receives what the probe did.
probe_status probe_device(device_pool *pool, const target &t, const module &m, double budget_seconds,
                          uint32_t handle_timeout_ms, probe_outcome *outcome, std::string *debug);

// Handles that exist; a device whose handle could not be made holds none
// and takes no room from the others.
size_t pool_handles_open(device_pool *pool);
// Closes the handles of the devices no probe has used for `idle_seconds`;
// returns how many.
size_t pool_close_idle(device_pool *pool, double idle_seconds);

// How many exchanges a probe of the module makes over UDP, and the first
// point of each read frame (as the library lays them out: every frame at
// most one datagram long).
size_t read_frames(const module &m, size_t *first_points, size_t capacity);

} // namespace exporter
