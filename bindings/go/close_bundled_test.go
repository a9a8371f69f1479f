//go:build olvadi_bundled

package olvadi

import (
	"errors"
	"net"
	"os"
	"testing"
	"time"
)

// A destroy that fails has closed the socket and kept the handle's memory;
// Close reports the failure and destroys again, so nothing is left: no
// block of the library and no descriptor.
func TestAFailedCloseIsReportedAndLeavesNothing(t *testing.T) {
	peer, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 2)})
	if err != nil {
		t.Fatal(err)
	}
	defer peer.Close()
	fds := func() int {
		entries, err := os.ReadDir("/proc/self/fd")
		if err != nil {
			return -1
		}
		return len(entries)
	}
	injectFailedCloses(true)
	defer stopInjecting()
	before := fds()
	d, err := Open("127.0.0.2", uint16(peer.LocalAddr().(*net.UDPAddr).Port), 100*time.Millisecond)
	if err != nil {
		t.Fatal(err)
	}
	if liveBlocks() == 0 {
		t.Fatal("the hook saw no allocation of the handle")
	}
	err = d.Close()
	var e *Error
	if !errors.As(err, &e) || e.Op != "close" || e.Code == 0 {
		t.Fatalf("a failed close: %v", err)
	}
	if n := liveBlocks(); n != 0 {
		t.Errorf("%d blocks of the library left after the failed close", n)
	}
	if after := fds(); before >= 0 && after != before {
		t.Errorf("%d descriptors before the open, %d after the close", before, after)
	}
	if err := d.Close(); err != nil {
		t.Errorf("a second close: %v", err)
	}
	if _, err := d.Timestamp(); !errors.Is(err, ErrHandle) {
		t.Errorf("a call after the failed close: %v", err)
	}
}
