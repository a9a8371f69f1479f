/* The C side of the Python read benchmark: olvadi_values_get called a number
 * of times in a row, on the handle and the records the Python side uses, timed
 * with the clock behind Python's time.perf_counter_ns (CLOCK_MONOTONIC). */
#define _POSIX_C_SOURCE 199309L
#include <olvadi.h>
#include <stdint.h>
#include <time.h>

static uint64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Returns 0, or the first failure's code; *elapsed_ns covers all the calls. */
__attribute__((visibility("default"))) int32_t olvadi_bench_values_get(olvadi_handle *handle, olvadi_value *items,
                                                                       uint16_t count, uint32_t exchanges,
                                                                       uint64_t *elapsed_ns)
{
    uint64_t start = now_ns();
    for (uint32_t i = 0; i < exchanges; ++i) {
        int32_t rc = olvadi_values_get(handle, items, count);
        if (rc != OLVADI_OK)
            return rc;
    }
    *elapsed_ns = now_ns() - start;
    return OLVADI_OK;
}
