/*
 * Stores byte strings by id and reads them back at whatever length the reader asks for.
 */
#include "value_store.h"

#include <cstring>

void store_put(value_store *store, uint32_t id, const uint8_t *bytes, uint32_t length)
{
    store->values[id].assign(bytes, bytes + length);
}

void store_read_fitted(const value_store *store, uint32_t id, uint8_t *out, uint32_t length)
{
    auto it = store->values.find(id);
    size_t have = it == store->values.end() ? 0 : it->second.size();
    // Stored 00 01 E2 40 read at length 2 gives E2 40; stored 04 D2 read at 4 gives 00 00 04 D2.
    if (have >= length) {
        if (length > 0)
            std::memcpy(out, it->second.data() + (have - length), length);
        return;
    }
    size_t pad = length - have;
    std::memset(out, 0, pad);
    if (have > 0)
        std::memcpy(out + pad, it->second.data(), have);
}
