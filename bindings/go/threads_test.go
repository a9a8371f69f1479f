package olvadi_test

import (
	"bytes"
	"context"
	"errors"
	"fmt"
	"net"
	"os"
	"os/exec"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"testing"
	"time"

	"olvadi"
)

// inChild runs the test named name in a fresh process of this test binary
// with env added (OLVADI_THREADS is read once per process, when the first
// Device opens), and reports its failures as the parent's. In the child,
// inChild returns true and the test runs its body.
func inChild(t *testing.T, name string, env ...string) bool {
	t.Helper()
	if os.Getenv("OLVADI_GO_CHILD") == name {
		return true
	}
	cmd := exec.Command(os.Args[0], "-test.run=^"+name+"$", "-test.count=1", "-test.v")
	cmd.Env = append(append(os.Environ(), "OLVADI_GO_CHILD="+name), env...)
	out, err := cmd.CombinedOutput()
	if err != nil || !bytes.Contains(out, []byte("--- PASS: "+name)) {
		t.Fatalf("%s in a process of its own (%v): %v\n%s", name, env, err, out)
	}
	return false
}

// Threads of this process, as Linux counts them; -1 elsewhere.
func threads() int {
	status, err := os.ReadFile("/proc/self/status")
	if err != nil {
		return -1
	}
	for _, line := range strings.Split(string(status), "\n") {
		if strings.HasPrefix(line, "Threads:") {
			n, _ := strconv.Atoi(strings.TrimSpace(strings.TrimPrefix(line, "Threads:")))
			return n
		}
	}
	return -1
}

// With OLVADI_THREADS=4, 40 silent devices polled at once and 8 simulated
// ones among them: at most 4 calls are inside the library at a time, so the
// silent ones take their timeouts four by four and the process's threads do
// not grow with the devices; every simulated device's values are its own.
func TestCallsInsideTheLibraryAreBoundedByOLVADITHREADS(t *testing.T) {
	if !inChild(t, "TestCallsInsideTheLibraryAreBoundedByOLVADITHREADS", "OLVADI_THREADS=4", "GOMAXPROCS=2") {
		return
	}
	const limit, silentCount, simulatedCount, rounds = 4, 40, 8, 12
	const timeout = 50 * time.Millisecond
	silent := make([]*olvadi.Device, silentCount)
	for i := range silent {
		_, silent[i] = silentPeer(t, timeout)
	}
	simulated := make([]*olvadi.Device, simulatedCount)
	for i := range simulated {
		simulated[i] = openSimulated(t, 2*time.Second)
	}
	base := threads()
	var most int64
	stop := make(chan struct{})
	var watching sync.WaitGroup
	watching.Add(1)
	go func() {
		defer watching.Done()
		for {
			select {
			case <-stop:
				return
			case <-time.After(2 * time.Millisecond):
			}
			if n := int64(threads()); n > atomic.LoadInt64(&most) {
				atomic.StoreInt64(&most, n)
			}
		}
	}()

	start := time.Now()
	var wg sync.WaitGroup
	failures := make(chan error, silentCount+simulatedCount*rounds)
	for i, d := range silent {
		i, d := i, d
		wg.Add(1)
		go func() {
			defer wg.Done()
			if err := d.ReadValues([]olvadi.Item{{ID: 0x10, Length: 2}}); !errors.Is(err, olvadi.ErrTimeout) {
				failures <- fmt.Errorf("silent device %d: %v", i, err)
			}
		}()
	}
	for i, d := range simulated {
		i, d := i, d
		wg.Add(1)
		go func() {
			defer wg.Done()
			for r := 0; r < rounds; r++ {
				own := uint32(i)<<16 | uint32(r)
				if err := d.WriteValues([]olvadi.Item{{ID: 0x200, Length: 4, Value: own}}, true); err != nil {
					failures <- fmt.Errorf("device %d round %d: write: %v", i, r, err)
					return
				}
				back := []olvadi.Item{{ID: 0x200, Length: 4}, {ID: 0x12, Length: 1}}
				if err := d.ReadValues(back); err != nil || back[0].Value != own || back[1].Value != 42 {
					failures <- fmt.Errorf("device %d round %d: read %#x %d, wrote %#x: %v", i, r, back[0].Value, back[1].Value, own, err)
					return
				}
			}
		}()
	}
	wg.Wait()
	took := time.Since(start)
	close(stop)
	watching.Wait()
	close(failures)
	for err := range failures {
		t.Error(err)
	}
	// Four at a time: ten timeouts one after another at the least.
	if least := silentCount / limit * timeout; took < least {
		t.Errorf("40 silent devices took %v with 4 calls at a time, less than %v", took, least)
	}
	// 48 goroutines in calls at once; the calls' threads stay within the
	// limit, beside the runtime's own few (base counts them, and the
	// scheduler may start a few more for goroutines that wait).
	if base > 0 && most > int64(base+limit+8) {
		t.Errorf("%d threads at most during the calls, %d before", most, base)
	}
	t.Logf("%v for the calls, %d threads before, %d at most", took, base, most)
}

// Waiting for a place among the calls obeys the context: with every place
// held by a silent device, a call whose context ends gives up with
// ctx.Err() and sends nothing; a call without a deadline waits its turn.
func TestWaitingForAPlaceObeysTheContext(t *testing.T) {
	if !inChild(t, "TestWaitingForAPlaceObeysTheContext", "OLVADI_THREADS=2") {
		return
	}
	const timeout = 400 * time.Millisecond
	var holders [2]*olvadi.Device
	var heard [2]*net.UDPConn
	for i := range holders {
		heard[i], holders[i] = silentPeer(t, timeout)
	}
	peer, waiting := silentPeer(t, timeout)
	var wg sync.WaitGroup
	for _, d := range holders {
		d := d
		wg.Add(1)
		go func() { defer wg.Done(); _, _ = d.Timestamp() }()
	}
	// Both holders are inside the library once their devices have heard them.
	for i, p := range heard {
		_ = p.SetReadDeadline(time.Now().Add(5 * time.Second))
		if _, _, err := p.ReadFromUDP(make([]byte, 512)); err != nil {
			t.Fatalf("holder %d sent nothing: %v", i, err)
		}
	}
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Millisecond)
	defer cancel()
	start := time.Now()
	err := waiting.ReadValuesContext(ctx, []olvadi.Item{{ID: 0x10, Length: 2}})
	if !errors.Is(err, context.DeadlineExceeded) || time.Since(start) > 250*time.Millisecond {
		t.Errorf("waiting for a place: %v after %v", err, time.Since(start))
	}
	assertNothingSent(t, peer, "a call that gave up its wait for a place")
	if _, err := waiting.TimestampContext(ctx); !errors.Is(err, context.DeadlineExceeded) {
		t.Errorf("a context already done: %v", err)
	}
	// Without a deadline the call waits for a place, then is the library's.
	if _, err := waiting.Timestamp(); !errors.Is(err, olvadi.ErrTimeout) {
		t.Errorf("after the wait: %v", err)
	}
	wg.Wait()
}

func TestABadOLVADITHREADSIsAnArgumentErrorOfOpen(t *testing.T) {
	for _, value := range []string{"0", "1025", "many", "-3"} {
		name := "TestABadOLVADITHREADSIsAnArgumentErrorOfOpen"
		if os.Getenv("OLVADI_GO_CHILD") == name {
			_, err := olvadi.Open("127.0.0.2", 40000, time.Second)
			var e *olvadi.Error
			if !errors.As(err, &e) || e.Code != 1 || !strings.Contains(e.Detail, "OLVADI_THREADS") {
				t.Fatalf("OLVADI_THREADS=%s: %v", os.Getenv("OLVADI_THREADS"), err)
			}
			return
		}
		inChild(t, name, "OLVADI_THREADS="+value)
	}
}
