// A simulator on 127.0.0.2 and a library handle to it, for tests and
// benchmarks that drive the library against the simulator in one process.
#pragma once

#include <string>

#include "olvadi.h"
#include "sim.h"

struct sim_and_handle {
    sim_device *device = nullptr;
    olvadi_handle *handle = nullptr;
};

// Starts a simulator with `options` (its port is always chosen by the
// system) and opens a handle to it. The library binds the device's port
// number on 127.0.0.1, which something else may hold; then the simulator
// moves to another port. On failure both are null and `error` says why.
inline sim_and_handle open_sim_and_handle(sim_options options, uint32_t timeout_ms, std::string *error)
{
    options.port = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        sim_and_handle s;
        s.device = sim_start(options, error);
        if (s.device == nullptr)
            return {};
        int32_t rc = olvadi_create(&s.handle, "127.0.0.2", sim_port(s.device), timeout_ms);
        if (rc == OLVADI_OK)
            return s;
        sim_stop(s.device);
        if (rc != OLVADI_ERR_BIND) {
            *error = std::string("olvadi_create: ") + olvadi_result_text(rc) + " (" + std::to_string(rc) + ")";
            return {};
        }
    }
    *error = "no free port pair for the simulator";
    return {};
}

// Destroys the handle and stops the simulator; the result of the destroy.
inline int32_t close_sim_and_handle(sim_and_handle *s)
{
    int32_t rc = s->handle != nullptr ? olvadi_destroy(s->handle) : OLVADI_OK;
    sim_stop(s->device);
    *s = sim_and_handle{};
    return rc;
}
