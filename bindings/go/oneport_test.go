package olvadi_test

import (
	"errors"
	"fmt"
	"os"
	"runtime"
	"testing"
	"time"

	"olvadi"
)

// On Linux, Devices to 16 devices that listen on one port (127.0.9.1 to
// 127.0.9.16) are open at once, each reading back what was written to it;
// only a second Device to one of the same devices is refused with 15.
func TestDevicesOnOnePortAtOnce(t *testing.T) {
	if runtime.GOOS != "linux" {
		t.Skip("one Device per device port on ", runtime.GOOS)
	}
	const count = 16
	devices := onOnePort(t, count)
	for i, d := range devices {
		if err := d.WriteValues([]olvadi.Item{{ID: 0x300, Length: 4, Value: 0xd0000 + uint32(i)}}, true); err != nil {
			t.Fatalf("device %d: %v", i, err)
		}
	}
	for i, d := range devices {
		back := []olvadi.Item{{ID: 0x300, Length: 4}}
		if err := d.ReadValues(back); err != nil || back[0].Value != 0xd0000+uint32(i) {
			t.Errorf("device %d (%s): read %#x: %v", i, d.Address(), back[0].Value, err)
		}
	}
	_, err := olvadi.Open(devices[3].Address(), devices[3].Port(), time.Second)
	if !errors.Is(err, olvadi.ErrBind) {
		t.Errorf("a second Device to %s:%d: %v", devices[3].Address(), devices[3].Port(), err)
	}
}

// onOnePort starts count simulators on 127.0.9.1 and up, all on the port the
// first was given, and opens a Device to each; again on another port when
// one of them cannot have it.
func onOnePort(t *testing.T, count int) []*olvadi.Device {
	t.Helper()
	if os.Getenv("OLVADI_SIM") == "" {
		t.Skip("OLVADI_SIM does not name olvadi-sim")
	}
	for attempt := 0; attempt < 10; attempt++ {
		var stops []func()
		var devices []*olvadi.Device
		release := func() {
			for _, d := range devices {
				d.Close()
			}
			for _, stop := range stops {
				stop()
			}
		}
		var port uint16
		ok := true
		for i := 1; i <= count && ok; i++ {
			address, p, stop, err := startSimulatorAt(fmt.Sprintf("127.0.9.%d", i), port)
			if err != nil {
				ok = false
				break
			}
			stops = append(stops, stop)
			port = p
			d, err := olvadi.Open(address, port, 2*time.Second)
			if err != nil {
				if !errors.Is(err, olvadi.ErrBind) {
					release()
					t.Fatal(err)
				}
				ok = false
				break
			}
			devices = append(devices, d)
		}
		if ok {
			t.Cleanup(release)
			return devices
		}
		release()
	}
	t.Fatal("no port that 16 simulators and the Devices to them could all have")
	return nil
}
