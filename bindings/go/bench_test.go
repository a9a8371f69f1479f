package olvadi

import (
	"errors"
	"fmt"
	"os"
	"runtime"
	"sort"
	"strconv"
	"testing"
	"time"
)

// TestReadRatio is the benchmark of scripts/bench, run only when
// OLVADI_BENCH_EXCHANGES is set (with OLVADI_SIM): ReadValues of 3 small
// items beside olvadi_values_get in a C loop, on the same handle and the
// same olvadi-sim process, in blocks taking turns, each round in the other
// order; a second C arm is the control; and the cost of a call from Go into
// an empty C function. Two ratios: of the arms' medians, and the median of
// each round's Go block over the C blocks beside it, which holds where the
// exchange's time has two modes (across cores, by where the scheduler put
// the simulator) and the arms' medians fall into different ones.
func TestReadRatio(t *testing.T) {
	exchanges, _ := strconv.Atoi(os.Getenv("OLVADI_BENCH_EXCHANGES"))
	if exchanges == 0 || os.Getenv("OLVADI_SIM") == "" {
		t.Skip("set OLVADI_BENCH_EXCHANGES and OLVADI_SIM to run the read benchmark")
	}
	const block, limit = 10, 1.10
	if os.Getenv("OLVADI_BENCH_LOCK") != "" {
		runtime.LockOSThread()
		defer runtime.UnlockOSThread()
	}
	d := benchDevice(t)
	defer d.Close()
	expected := []uint32{1234, 123456, 42}
	items := []Item{{ID: 0x10, Length: 2}, {ID: 0x11, Length: 4}, {ID: 0x12, Length: 1}}
	cItems := append([]Item(nil), items...)
	cArm := func() float64 {
		took, err := d.benchC(cItems, block)
		if err != nil {
			t.Fatal(err)
		}
		return float64(took) / block
	}
	goArm := func() float64 {
		start := time.Now()
		for i := 0; i < block; i++ {
			if err := d.ReadValues(items); err != nil {
				t.Fatal(err)
			}
		}
		return float64(time.Since(start)) / block
	}
	rounds := exchanges / block
	for i := 0; i < rounds/20+1; i++ {
		cArm()
		goArm()
	}
	var c, g, control []float64
	for r := 0; r < rounds; r++ {
		if r%2 == 0 {
			c, g, control = append(c, cArm()), append(g, goArm()), append(control, cArm())
		} else {
			control, g, c = append(control, cArm()), append(g, goArm()), append(c, cArm())
		}
	}
	for i, want := range expected {
		if items[i].Value != want || cItems[i].Value != want {
			t.Fatalf("read %v and %v", items, cItems)
		}
	}
	// Each round's Go block against the mean of the two C blocks around it:
	// arms close in time see the same state of the machine (where the
	// scheduler put the simulator, how deeply the cores sleep).
	paired := make([]float64, len(g))
	pairedControl := make([]float64, len(g))
	for r := range g {
		paired[r] = g[r] / ((c[r] + control[r]) / 2)
		pairedControl[r] = control[r] / c[r]
	}
	const calls = 2000000
	start := time.Now()
	benchNothing(calls)
	cgoNs := float64(time.Since(start)) / calls
	p := func(v []float64, q float64) float64 {
		sort.Float64s(v)
		return v[int(q*float64(len(v)-1))] / 1000
	}
	pairedRatio, pairedSpread := p(paired, 0.5)*1000, p(pairedControl, 0.5)*1000
	c50, g50, k50, c90, g90 := p(c, 0.5), p(g, 0.5), p(control, 0.5), p(c, 0.9), p(g, 0.9)
	ratio := g50 / c50
	fmt.Println("ReadValues beside olvadi_values_get in a C loop: 3 small items, the same handle and olvadi-sim")
	fmt.Printf("(%d exchanges of each, blocks of %d in alternating order; per exchange; the control is a second C arm)\n", rounds*block, block)
	fmt.Printf("%-10s %9s %10s %9s %10s %7s %8s\n", "case", "C p50 us", "Go p50 us", "C p90 us", "Go p90 us", "ratio", "control")
	fmt.Printf("%-10s %9.2f %10.2f %9.2f %10.2f %7.3f %8.3f\n", "3_small", c50, g50, c90, g90, ratio, k50/c50)
	verdict := "yes"
	if ratio > limit {
		verdict = "NO"
	}
	fmt.Printf("go/C ratio %.3f (at most %.2f: %s); difference %.0f ns per read; a call from Go into an empty C function %.0f ns\n",
		ratio, limit, verdict, 1000*(g50-c50), cgoNs)
	verdict = "yes"
	if pairedRatio > limit {
		verdict = "NO"
	}
	fmt.Printf("go/C paired ratio %.3f (at most %.2f: %s), the median of each round's Go block over its two C blocks; control %.3f\n",
		pairedRatio, limit, verdict, pairedSpread)
}

func benchDevice(t *testing.T) *Device {
	for i := 0; i < 20; i++ {
		address, port, stop := benchSimulator(t)
		t.Cleanup(stop)
		d, err := Open(address, port, time.Second)
		if errors.Is(err, ErrBind) {
			continue
		}
		if err != nil {
			t.Fatal(err)
		}
		return d
	}
	t.Fatal("no port free on both sides")
	return nil
}
