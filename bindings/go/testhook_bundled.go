//go:build olvadi_bundled

package olvadi

// The library's failure injection for this package's tests of the bundled
// build (close_bundled_test.go); testhook_bundled.cpp holds the hook.

// void olvadi_go_test_inject(int fail_closes);
// void olvadi_go_test_stop_injecting(void);
// int olvadi_go_test_live_blocks(void);
import "C"

func injectFailedCloses(fail bool) {
	on := C.int(0)
	if fail {
		on = 1
	}
	C.olvadi_go_test_inject(on)
}

func stopInjecting() { C.olvadi_go_test_stop_injecting() }

func liveBlocks() int { return int(C.olvadi_go_test_live_blocks()) }
