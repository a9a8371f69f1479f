// The olvadi C library, loaded at run time from the file the package names
// (its bundled copy or OLVADI_LIBRARY), and its six functions.
#pragma once
#include <cstddef>
#include <cstdint>

struct olvadi_handle;
struct olvadi_value {
    uint32_t id;
    uint16_t length;
    union {
        uint32_t value;
        void *data;
    };
};
static_assert(sizeof(olvadi_value) == 16, "the records the package lays out are 16 bytes");

struct Library {
    int32_t (*create)(olvadi_handle **out, const char *target, uint16_t port, uint32_t timeout_ms);
    int32_t (*destroy)(olvadi_handle *handle);
    int32_t (*version_get)(uint32_t *out);
    int32_t (*timestamp_get)(olvadi_handle *handle, uint32_t *first, uint32_t *second);
    int32_t (*values_get)(olvadi_handle *handle, olvadi_value *items, uint16_t count);
    int32_t (*values_set)(olvadi_handle *handle, const olvadi_value *items, uint16_t count, uint8_t wait_for_reply);
};

// Loads the library at `path` (UTF-8) into `out`; false with the reason in
// `why` (of `size` bytes) when the file cannot be loaded or lacks a function.
bool library_load(const char *path, Library *out, char *why, size_t size);
