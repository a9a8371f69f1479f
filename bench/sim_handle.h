// A simulator on 127.0.0.2 and a library handle to it, for the benchmarks.
#pragma once

#include <cstdio>
#include <string>

#include "olvadi.h"
#include "sim.h"

struct sim_and_handle {
    sim_device *device = nullptr;
    olvadi_handle *handle = nullptr;
};

// The library binds the device's port number on 127.0.0.1, which something
// else may hold; then the simulator moves to another port.
inline sim_and_handle open_sim_and_handle(uint32_t timeout_ms)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        sim_and_handle s;
        std::string error;
        s.device = sim_start(sim_options{}, &error);
        if (s.device == nullptr) {
            std::fprintf(stderr, "simulator: %s\n", error.c_str());
            return {};
        }
        int32_t rc = olvadi_create(&s.handle, "127.0.0.2", sim_port(s.device), timeout_ms);
        if (rc == OLVADI_OK)
            return s;
        sim_stop(s.device);
        if (rc != OLVADI_ERR_BIND) {
            std::fprintf(stderr, "olvadi_create: %s (%d)\n", olvadi_result_text(rc), rc);
            return {};
        }
    }
    std::fprintf(stderr, "no free port pair for the simulator\n");
    return {};
}

inline void close_sim_and_handle(sim_and_handle *s)
{
    if (s->handle != nullptr)
        olvadi_destroy(s->handle);
    sim_stop(s->device);
    *s = sim_and_handle{};
}
