// The simulator's values: bytes under 32-bit ids, shared by the serving thread
// and the code that drives the simulator (tests, the command line).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

struct value_store {
    // Held by a whole request, so that one read sees one state of the store.
    std::mutex lock;
    std::unordered_map<uint32_t, std::vector<uint8_t>> values;
};

// These two expect the caller to hold store->lock.
//
// Replaces the value of `id` with `length` bytes (0 is a value of no bytes).
void store_put(value_store *store, uint32_t id, const uint8_t *bytes, uint32_t length);
// Writes exactly `length` bytes of `id` to `out`, fitted to the right: a
// longer stored value loses its leading bytes, a shorter one is zero-padded in
// front, and an unknown id reads as zeros. Integers keep their value as long
// as they fit, whatever length they were stored with.
void store_read_fitted(const value_store *store, uint32_t id, uint8_t *out, uint32_t length);
