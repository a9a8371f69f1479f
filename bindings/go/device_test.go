package olvadi_test

import (
	"bytes"
	"context"
	"errors"
	"fmt"
	"os"
	"sync"
	"testing"
	"time"

	"olvadi"
)

func TestReadsNumbersAndLongValuesOfTheSample(t *testing.T) {
	d := openSimulated(t, 2*time.Second)
	items := []olvadi.Item{
		{ID: 0x10, Length: 2},
		{ID: 0x11, Length: 4},
		{ID: 0x12, Length: 1},
		{ID: 0x10, Length: 1}, // fitted to the right: 0x04D2 read as one byte
		{ID: 0x99, Length: 0}, // only the id
		{ID: 0x20, Length: 8, Data: make([]byte, 8)},
		{ID: 0x30, Length: 16}, // Data made by the read
	}
	if err := d.ReadValues(items); err != nil {
		t.Fatal(err)
	}
	got := []uint32{items[0].Value, items[1].Value, items[2].Value, items[3].Value, items[4].Value}
	if fmt.Sprint(got) != fmt.Sprint([]uint32{1234, 123456, 42, 0xD2, 0}) {
		t.Errorf("numbers %v", got)
	}
	if !bytes.Equal(items[5].Data, []byte{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}) {
		t.Errorf("eight bytes %x", items[5].Data)
	}
	if string(items[6].Data) != "olvadi-sim value" {
		t.Errorf("sixteen bytes %q", items[6].Data)
	}
}

func TestWritesReadBackAcknowledgedOrNot(t *testing.T) {
	d := openSimulated(t, 2*time.Second)
	long := make([]byte, 1000)
	for i := range long {
		long[i] = byte(i * 7)
	}
	for round, ack := range []bool{true, false} {
		r := uint32(round + 1)
		write := []olvadi.Item{
			{ID: 0x100, Length: 1, Value: 0x80 + r},
			{ID: 0x101, Length: 3, Value: 0xabcdef - r},
			{ID: 0x102, Length: 4, Value: 0xfffffff0 + r},
			{ID: 0x103, Length: uint16(len(long) - round), Data: long[round:]},
		}
		if err := d.WriteValues(write, ack); err != nil {
			t.Fatal(err)
		}
		read := []olvadi.Item{{ID: 0x100, Length: 1}, {ID: 0x101, Length: 3}, {ID: 0x102, Length: 4}, {ID: 0x103, Length: write[3].Length}}
		if err := d.ReadValues(read); err != nil {
			t.Fatal(err)
		}
		for i := 0; i < 3; i++ {
			if read[i].Value != write[i].Value {
				t.Errorf("ack %v: item %d read %#x, wrote %#x", ack, i, read[i].Value, write[i].Value)
			}
		}
		if !bytes.Equal(read[3].Data, long[round:]) {
			t.Errorf("ack %v: the long value read back differs", ack)
		}
	}
}

func TestTimestampWordsComeInReplyOrder(t *testing.T) {
	d := openSimulated(t, 2*time.Second)
	a, err := d.Timestamp()
	if err != nil {
		t.Fatal(err)
	}
	time.Sleep(20 * time.Millisecond)
	b, err := d.Timestamp()
	if err != nil {
		t.Fatal(err)
	}
	// The simulator's words: whole seconds, then microseconds within them.
	us := func(ts olvadi.Timestamp) uint64 { return uint64(ts.First)*1000000 + uint64(ts.Second) }
	if a.Second >= 1000000 || b.Second >= 1000000 || us(b) < us(a)+20000 {
		t.Errorf("%+v then %+v", a, b)
	}
}

func TestBadListsAreArgumentErrorsWithNothingSent(t *testing.T) {
	peer, d := silentPeer(t, 200*time.Millisecond)
	tooMany := make([]olvadi.Item, olvadi.ItemsMax+1)
	for i := range tooMany {
		tooMany[i] = olvadi.Item{ID: uint32(i), Length: 1}
	}
	cases := []struct {
		name string
		call func() error
	}{
		{"empty read", func() error { return d.ReadValues(nil) }},
		{"empty write", func() error { return d.WriteValues([]olvadi.Item{}, true) }},
		{"65,536 reads", func() error { return d.ReadValues(tooMany) }},
		{"65,536 writes", func() error { return d.WriteValues(tooMany, true) }},
		{"256 in one byte", func() error { return d.WriteValues([]olvadi.Item{{ID: 1, Length: 1, Value: 256}}, true) }},
		{"65,536 in two bytes", func() error { return d.WriteValues([]olvadi.Item{{ID: 1, Length: 2, Value: 0x10000}}, false) }},
		{"1 in no bytes", func() error { return d.WriteValues([]olvadi.Item{{ID: 1, Length: 0, Value: 1}}, true) }},
		{"short Data written", func() error { return d.WriteValues([]olvadi.Item{{ID: 1, Length: 9, Data: make([]byte, 8)}}, true) }},
		{"no Data written", func() error { return d.WriteValues([]olvadi.Item{{ID: 1, Length: 9}}, true) }},
		{"long Data read", func() error { return d.ReadValues([]olvadi.Item{{ID: 1, Length: 9, Data: make([]byte, 10)}}) }},
		{"a number with Data", func() error { return d.ReadValues([]olvadi.Item{{ID: 1, Length: 2, Data: make([]byte, 2)}}) }},
	}
	for _, c := range cases {
		err := c.call()
		var e *olvadi.Error
		if !errors.Is(err, olvadi.ErrArgument) || !errors.As(err, &e) || e.Code != 1 || e.Text() != "invalid argument" || e.Detail == "" {
			t.Errorf("%s: %v", c.name, err)
		}
		assertNothingSent(t, peer, c.name)
	}
	// The largest numbers that fit are sent.
	if err := d.WriteValues([]olvadi.Item{{ID: 1, Length: 1, Value: 255}, {ID: 2, Length: 3, Value: 0xffffff}}, false); err != nil {
		t.Fatal(err)
	}
	_ = peer.SetReadDeadline(time.Now().Add(time.Second))
	if _, _, err := peer.ReadFromUDP(make([]byte, 64)); err != nil {
		t.Fatal("the write that fits was not sent")
	}
}

func TestTheLongestListIsTakenAndSpreadOverFrames(t *testing.T) {
	d := openSimulated(t, 2*time.Second)
	items := make([]olvadi.Item, olvadi.ItemsMax)
	for i := range items {
		items[i] = olvadi.Item{ID: uint32(0x10 + i%3), Length: 1}
	}
	if err := d.ReadValues(items); err != nil {
		t.Fatal(err)
	}
	for i, it := range items {
		if it.Value != []uint32{0xD2, 0x40, 42}[i%3] {
			t.Fatalf("item %d: %#x", i, it.Value)
		}
	}
}

func TestBadAddressesAndTimeoutsAreTheLibrarysArgumentErrors(t *testing.T) {
	for _, c := range []struct {
		address string
		timeout time.Duration
	}{
		{"localhost", 10 * time.Millisecond},
		{"127.0.0.256", 10 * time.Millisecond},
		{"127.0.0.2 ", 10 * time.Millisecond},
		{"", 10 * time.Millisecond},
		{"127.0.0.2\x00junk", 10 * time.Millisecond},
		{"127.0.0.2", olvadi.TimeoutMax + time.Millisecond},
		{"127.0.0.2", -time.Millisecond},
		// An untyped 500 is 500 ns: refused rather than rounded up to 1 ms.
		{"127.0.0.2", 500},
		{"127.0.0.2", time.Nanosecond},
		{"127.0.0.2", time.Millisecond - 1},
	} {
		d, err := olvadi.Open(c.address, 40000, c.timeout)
		var e *olvadi.Error
		if d != nil || !errors.Is(err, olvadi.ErrArgument) || !errors.As(err, &e) || e.Code != 1 {
			t.Errorf("%q %v: %v", c.address, c.timeout, err)
		}
	}
}

func TestASilentDeviceTimesOutWithCodeAndText(t *testing.T) {
	_, d := silentPeer(t, 200*time.Millisecond)
	start := time.Now()
	_, err := d.Timestamp()
	took := time.Since(start)
	var e *olvadi.Error
	if !errors.Is(err, olvadi.ErrTimeout) || !errors.As(err, &e) || e.Code != 16 || !e.Timeout() {
		t.Fatalf("%v", err)
	}
	if err.Error() != "olvadi: timestamp: no reply from the device within the timeout (code 16)" {
		t.Errorf("%q", err.Error())
	}
	if errors.Is(err, olvadi.ErrArgument) || took < 200*time.Millisecond || took > 5*time.Second {
		t.Errorf("took %v", took)
	}
}

func descriptors() int {
	entries, err := os.ReadDir("/proc/self/fd")
	if err != nil {
		return -1
	}
	return len(entries)
}

func TestCloseClosesTheSocketAndLaterCallsAreHandleErrors(t *testing.T) {
	d := openSimulated(t, 2*time.Second)
	// A second handle to the same device is refused while the first is
	// open, saying which port, towards which device, and what to try.
	_, err := olvadi.Open(d.Address(), d.Port(), time.Second)
	var e *olvadi.Error
	if !errors.Is(err, olvadi.ErrBind) || !errors.As(err, &e) || e.Op != "open" {
		t.Fatalf("second open: %v", err)
	}
	want := "olvadi: open: the local address and port could not be bound (code 15): " +
		bindHint(t, "held", d.Port(), d.Address())
	if err.Error() != want {
		t.Errorf("second open:\n%s\nwant\n%s", err, want)
	}
	before := descriptors()
	if err := d.Close(); err != nil {
		t.Fatal(err)
	}
	// On Linux a handle holds its socket and its claim on the device.
	if after := descriptors(); before >= 0 && after != before-2 {
		t.Errorf("%d descriptors before Close, %d after", before, after)
	}
	if err := d.Close(); err != nil {
		t.Fatalf("second close: %v", err)
	}
	if _, err := d.Timestamp(); !errors.Is(err, olvadi.ErrHandle) {
		t.Fatalf("after close: %v", err)
	}
	if err := d.ReadValues([]olvadi.Item{{ID: 1, Length: 1}}); !errors.Is(err, olvadi.ErrHandle) {
		t.Fatalf("after close: %v", err)
	}
}

func TestVersionAndResultText(t *testing.T) {
	if v := olvadi.Version(); v.String() != "2.1" {
		t.Errorf("version %v", v)
	}
	for code, text := range map[int32]string{0: "success", 1: "invalid argument", 16: "no reply from the device within the timeout", 5: "unknown result code", -1: "unknown result code"} {
		if got := olvadi.ResultText(code); got != text {
			t.Errorf("ResultText(%d) = %q", code, got)
		}
	}
}

// A context already done sends nothing; one that ends while another
// goroutine's exchange holds the device returns at once; a call already in
// the library is not shortened by its context.
func TestContexts(t *testing.T) {
	peer, d := silentPeer(t, 300*time.Millisecond)
	done, cancel := context.WithCancel(context.Background())
	cancel()
	if err := d.ReadValuesContext(done, []olvadi.Item{{ID: 1, Length: 1}}); !errors.Is(err, context.Canceled) {
		t.Fatalf("done context: %v", err)
	}
	if _, err := d.TimestampContext(done); !errors.Is(err, context.Canceled) {
		t.Fatalf("done context: %v", err)
	}
	assertNothingSent(t, peer, "a call with a done context")

	// The first call waits for its 300 ms timeout; the second, with a 50 ms
	// deadline, gives up its wait for the device after 50 ms.
	first := make(chan time.Duration)
	short, cancelShort := context.WithTimeout(context.Background(), 50*time.Millisecond)
	defer cancelShort()
	start := time.Now()
	go func() {
		_, err := d.TimestampContext(short) // in the library: not cut short by the context
		if !errors.Is(err, olvadi.ErrTimeout) {
			t.Errorf("first call: %v", err)
		}
		first <- time.Since(start)
	}()
	time.Sleep(20 * time.Millisecond)
	waiting, cancelWaiting := context.WithTimeout(context.Background(), 50*time.Millisecond)
	defer cancelWaiting()
	err := d.WriteValuesContext(waiting, []olvadi.Item{{ID: 1, Length: 1, Value: 1}}, true)
	gaveUp := time.Since(start)
	if !errors.Is(err, context.DeadlineExceeded) || gaveUp > 250*time.Millisecond {
		t.Errorf("waiting call: %v after %v", err, gaveUp)
	}
	if took := <-first; took < 300*time.Millisecond {
		t.Errorf("the call in the library ended after %v, before its timeout", took)
	}
}

// Goroutines sharing devices, each checking every value it reads against
// what it wrote to its own id of its own device.
func TestGoroutinesShareDevices(t *testing.T) {
	const devices, goroutines, rounds = 3, 4, 1000
	var wg sync.WaitGroup
	for dev := 0; dev < devices; dev++ {
		d := openSimulated(t, 2*time.Second)
		// Each device holds its own number at 0x500, written once.
		if err := d.WriteValues([]olvadi.Item{{ID: 0x500, Length: 4, Value: uint32(0xd0 + dev)}}, true); err != nil {
			t.Fatal(err)
		}
		for g := 0; g < goroutines; g++ {
			wg.Add(1)
			go func(dev, g int, d *olvadi.Device) {
				defer wg.Done()
				id := uint32(0x400 + g)
				for i := 0; i < rounds; i++ {
					value := uint32(dev<<24 | g<<16 | i)
					if err := d.WriteValues([]olvadi.Item{{ID: id, Length: 4, Value: value}}, true); err != nil {
						t.Error(err)
						return
					}
					items := []olvadi.Item{{ID: id, Length: 4}, {ID: 0x500, Length: 4}}
					if err := d.ReadValuesContext(context.Background(), items); err != nil {
						t.Error(err)
						return
					}
					if items[0].Value != value || items[1].Value != uint32(0xd0+dev) {
						t.Errorf("device %d goroutine %d: read %#x %#x, wrote %#x", dev, g, items[0].Value, items[1].Value, value)
						return
					}
				}
			}(dev, g, d)
		}
	}
	wg.Wait()
}

// Reads and writes of numbers, and timestamps, allocate nothing in Go: the
// records live in the Device's C memory.
func TestCallsOfNumbersAllocateNothing(t *testing.T) {
	d := openSimulated(t, 2*time.Second)
	read := []olvadi.Item{{ID: 0x10, Length: 2}, {ID: 0x11, Length: 4}, {ID: 0x12, Length: 1}}
	write := []olvadi.Item{{ID: 0x40, Length: 4, Value: 7}}
	ctx := context.Background()
	allocs := testing.AllocsPerRun(200, func() {
		if err := d.ReadValues(read); err != nil {
			t.Fatal(err)
		}
		if err := d.ReadValuesContext(ctx, read); err != nil {
			t.Fatal(err)
		}
		if err := d.WriteValues(write, true); err != nil {
			t.Fatal(err)
		}
		if _, err := d.Timestamp(); err != nil {
			t.Fatal(err)
		}
	})
	if allocs != 0 || read[0].Value != 1234 {
		t.Errorf("%v allocations per round; read %v", allocs, read)
	}
}
