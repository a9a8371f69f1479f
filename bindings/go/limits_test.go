package olvadi

import (
	"errors"
	"net"
	"os"
	"path/filepath"
	"regexp"
	"strconv"
	"testing"
	"time"
)

// The header of the checkout this package sits in.
func header(t *testing.T) string {
	text, err := os.ReadFile(filepath.Join("..", "..", "include", "olvadi.h"))
	if err != nil {
		t.Skip("no include/olvadi.h beside the package: ", err)
	}
	return string(text)
}

func macro(text, name string) (uint64, bool) {
	m := regexp.MustCompile(`(?m)^#define ` + name + `\s+(0x[0-9A-Fa-f]+|[0-9]+)[uU]?\b`).FindStringSubmatch(text)
	if m == nil {
		return 0, false
	}
	n, err := strconv.ParseUint(m[1], 0, 64)
	return n, err == nil
}

func TestLimitsAreTheHeaders(t *testing.T) {
	text := header(t)
	// The values the bindings' contract fixed, for a header without the macros yet.
	for _, c := range []struct {
		name         string
		ours, agreed uint64
	}{
		{"OLVADI_TIMEOUT_MS_MAX", uint64(TimeoutMax / time.Millisecond), 4294967},
		{"OLVADI_ITEMS_MAX", ItemsMax, 65535},
	} {
		if value, ok := macro(text, c.name); ok {
			if value != c.ours {
				t.Errorf("%s: the header has %d, the package %d", c.name, value, c.ours)
			}
		} else {
			t.Logf("olvadi.h has no %s yet: compared with the agreed %d", c.name, c.agreed)
			if c.ours != c.agreed {
				t.Errorf("%s: %d", c.name, c.ours)
			}
		}
	}
	if v, ok := macro(text, "OLVADI_VERSION"); !ok || uint64(Version().Major)<<8|uint64(Version().Minor) != v {
		t.Errorf("the library's version %v is not the header's %#x", Version(), v)
	}
}

// Every code of the header's list, through the sentinels that name it.
func TestSentinelsCoverTheHeadersCodes(t *testing.T) {
	text := header(t)
	codes := regexp.MustCompile(`X\(OLVADI_\w+, (\d+), "`).FindAllStringSubmatch(text, -1)
	if len(codes) != 17 {
		t.Fatalf("%d codes in the header", len(codes))
	}
	sentinels := []error{ErrArgument, ErrHandle, ErrWrite, ErrRead, ErrMemory, ErrNetInit, ErrReply, ErrGeneral, ErrSocket, ErrBind, ErrTimeout}
	for _, m := range codes {
		code, _ := strconv.Atoi(m[1])
		matched := 0
		for _, s := range sentinels {
			if (&Error{Code: int32(code)}).Is(s) {
				matched++
			}
		}
		if (code == 0) != (matched == 0) || matched > 1 {
			t.Errorf("code %d matches %d sentinels", code, matched)
		}
	}
}

// C memory that cannot be had is an out-of-memory error of the call that
// needed it, saying which.
func TestOutOfMemoryNamesItsCall(t *testing.T) {
	peer, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 2)})
	if err != nil {
		t.Fatal(err)
	}
	defer peer.Close()
	d, err := Open("127.0.0.2", uint16(peer.LocalAddr().(*net.UDPAddr).Port), 100*time.Millisecond)
	if err != nil {
		t.Fatal(err)
	}
	defer d.Close()
	for _, c := range []struct{ n, total int }{{1, 1 << 62}, {1 << 58, 0}} {
		err := d.prepare("read", c.n, c.total)
		if !errors.Is(err, ErrMemory) || err.Error() != "olvadi: read: out of memory (code 6)" {
			t.Errorf("%d records, %d bytes: %v", c.n, c.total, err)
		}
	}
}
