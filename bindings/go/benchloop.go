package olvadi

/*
#define _POSIX_C_SOURCE 199309L
#include <time.h>
#ifdef OLVADI_GO_BUNDLED
#include "bundled_include_olvadi.h"
#else
#include <olvadi.h>
#endif

// The C side of the read benchmark: olvadi_values_get called a number of
// times in a row on the Device's handle, timed in C.
static int32_t olvadi_go_bench_loop(olvadi_handle *handle, olvadi_value *items, uint16_t count,
                                    uint32_t exchanges, uint64_t *elapsed_ns)
{
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (uint32_t i = 0; i < exchanges; ++i) {
        int32_t rc = olvadi_values_get(handle, items, count);
        if (rc != 0)
            return rc;
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    *elapsed_ns = (uint64_t)(b.tv_sec - a.tv_sec) * 1000000000u + (uint64_t)(b.tv_nsec - a.tv_nsec);
    return 0;
}

// Does nothing: what a call from Go into C costs alone.
static void olvadi_go_bench_nothing(void) {}
*/
import "C"

import (
	"time"
	"unsafe"
)

// benchC reads the items with olvadi_values_get, exchanges times, in one C
// loop on d's handle; for the benchmark only (bench_test.go).
func (d *Device) benchC(items []Item, exchanges int) (time.Duration, error) {
	d.turn <- struct{}{}
	defer d.give()
	if err := d.prepare("read", len(items), 0); err != nil {
		return 0, err
	}
	records := d.fill(items, false)
	var ns C.uint64_t
	code := int32(C.olvadi_go_bench_loop(d.handle, (*C.olvadi_value)(unsafe.Pointer(&records[0])), C.uint16_t(len(items)),
		C.uint32_t(exchanges), &ns))
	if code != 0 {
		return 0, &Error{Code: code, Op: "read"}
	}
	for i := range items {
		items[i].Value = *recordValue(&records[i])
	}
	return time.Duration(ns), nil
}

// benchNothing calls an empty C function n times.
func benchNothing(n int) {
	for i := 0; i < n; i++ {
		C.olvadi_go_bench_nothing()
	}
}
