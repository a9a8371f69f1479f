package olvadi_test

import (
	"encoding/hex"
	"encoding/json"
	"errors"
	"math"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"testing"
	"time"

	"olvadi"
)

// The bindings' shared cases (bindings/contract-cases.json, or the file
// OLVADI_CONTRACT_CASES names) against a silent device on 127.0.0.2: bad
// input is an argument error with nothing sent, a silent device a timeout.
type contractCase struct {
	Name      string              `json:"name"`
	Call      string              `json:"call"`
	Items     [][]json.RawMessage `json:"items"`
	Repeat    int                 `json:"repeat"`
	Expect    string              `json:"expect"`
	Skip      map[string]string   `json:"skip"`
	Address   *string             `json:"address"`
	Port      *float64            `json:"port"`
	TimeoutMs *float64            `json:"timeout_ms"`
}

func whole(f float64, max float64) bool { return f >= 0 && f <= max && f == math.Trunc(f) }

// caseItems makes the Items of a case, or says why Go's types cannot
// express it.
func caseItems(c contractCase) ([]olvadi.Item, string) {
	var listed []olvadi.Item
	for _, fields := range c.Items {
		var id, length float64
		if json.Unmarshal(fields[0], &id) != nil || json.Unmarshal(fields[1], &length) != nil ||
			!whole(id, math.MaxUint32) || !whole(length, math.MaxUint16) {
			return nil, "an id is a uint32 and a length a uint16"
		}
		it := olvadi.Item{ID: uint32(id), Length: uint16(length)}
		if c.Call == "write" {
			var value interface{}
			if len(fields) > 2 {
				_ = json.Unmarshal(fields[2], &value)
			}
			switch v := value.(type) {
			case float64:
				if !whole(v, math.MaxUint32) {
					return nil, "a number is a uint32"
				}
				it.Value = uint32(v)
			case string:
				it.Data, _ = hex.DecodeString(v)
			case map[string]interface{}:
				it.Data = make([]byte, int(v["zeros"].(float64)))
			}
		} else if it.Length > olvadi.NumberMaxLength {
			it.Data = make([]byte, it.Length)
		}
		listed = append(listed, it)
	}
	n := len(listed)
	if c.Repeat > 0 {
		n = c.Repeat
	}
	items := make([]olvadi.Item, n)
	for i := range items {
		items[i] = listed[i%len(listed)]
	}
	return items, ""
}

func TestContractCases(t *testing.T) {
	path := os.Getenv("OLVADI_CONTRACT_CASES")
	if path == "" {
		path = filepath.Join("..", "contract-cases.json")
	}
	text, err := os.ReadFile(path)
	if err != nil {
		t.Skip("contract cases: skipped, there is no ", path)
	}
	var file struct {
		DeviceTimeoutMs int            `json:"device_timeout_ms"`
		Cases           []contractCase `json:"cases"`
	}
	if err := json.Unmarshal(text, &file); err != nil || len(file.Cases) == 0 {
		t.Fatalf("%s: %v, %d cases", path, err, len(file.Cases))
	}
	timeout := time.Duration(file.DeviceTimeoutMs) * time.Millisecond
	for _, c := range file.Cases {
		c := c
		t.Run(c.Name, func(t *testing.T) {
			if reason, ok := c.Skip["go"]; ok {
				t.Skip(reason)
			}
			var peer *net.UDPConn
			var err error
			if c.Call == "open" {
				address, wait := "127.0.0.2", timeout
				if c.Address != nil {
					address = *c.Address
				}
				if c.TimeoutMs != nil {
					wait = time.Duration(*c.TimeoutMs) * time.Millisecond
				}
				if c.Port != nil && !whole(*c.Port, math.MaxUint16) {
					unexpressible(t, "a port is a uint16")
				}
				peer, err = silentOpen(t, func(own uint16) (*olvadi.Device, error) {
					if c.Port != nil {
						own = uint16(*c.Port)
					}
					return olvadi.Open(address, own, wait)
				})
			} else {
				var d *olvadi.Device
				peer, err = silentOpen(t, func(own uint16) (*olvadi.Device, error) {
					var e error
					d, e = olvadi.Open("127.0.0.2", own, timeout)
					return d, e
				})
				if err != nil {
					t.Fatal(err)
				}
				switch c.Call {
				case "timestamp":
					_, err = d.Timestamp()
				default:
					items, why := caseItems(c)
					if why != "" {
						unexpressible(t, why)
					}
					if c.Call == "read" {
						err = d.ReadValues(items)
					} else {
						err = d.WriteValues(items, true)
					}
				}
			}
			sent := countDatagrams(peer)
			var e *olvadi.Error
			switch c.Expect {
			case "argument":
				if !errors.Is(err, olvadi.ErrArgument) || !errors.As(err, &e) || e.Code != 1 || sent != 0 {
					t.Errorf("expected an argument error with nothing sent: %v, %d datagrams", err, sent)
				}
			case "timeout":
				if !errors.Is(err, olvadi.ErrTimeout) || !errors.As(err, &e) || e.Code != 16 || sent == 0 {
					t.Errorf("expected a timeout: %v, %d datagrams", err, sent)
				}
			case "ok":
				if err != nil {
					t.Errorf("expected success: %v", err)
				}
			default:
				t.Fatalf("unknown expect %q", c.Expect)
			}
		})
	}
}

// unexpressible fails a case that Go's types cannot make: only the "go" key
// of its "skip" in the cases file skips a case, saying why, so that the file
// lists every case no Go program can make.
func unexpressible(t *testing.T, why string) {
	t.Helper()
	t.Fatalf("Go's types cannot express it (%s), and the case has no \"go\" skip key", why)
}

// silentOpen opens, with open, a Device to a silent socket on 127.0.0.2
// (its port given to open), again on another port when the library cannot
// bind that one locally; the Device is closed when the test ends.
func silentOpen(t *testing.T, open func(port uint16) (*olvadi.Device, error)) (*net.UDPConn, error) {
	for i := 0; i < 20; i++ {
		peer, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 2)})
		if err != nil {
			t.Fatal(err)
		}
		t.Cleanup(func() { peer.Close() })
		d, err := open(uint16(peer.LocalAddr().(*net.UDPAddr).Port))
		if errors.Is(err, olvadi.ErrBind) {
			continue
		}
		if d != nil {
			t.Cleanup(func() { d.Close() })
		}
		return peer, err
	}
	t.Fatal("no port free on both sides")
	return nil, nil
}

func countDatagrams(peer *net.UDPConn) int {
	buf := make([]byte, 65536)
	n := 0
	for {
		_ = peer.SetReadDeadline(time.Now().Add(50 * time.Millisecond))
		if _, _, err := peer.ReadFromUDP(buf); err != nil {
			return n
		}
		n++
	}
}

// A case that Go cannot make, in a cases file without its "go" skip key,
// fails the run instead of being skipped for a reason of the runner's own.
func TestTheRunnerSkipsOnlyWhatTheFileSkips(t *testing.T) {
	if os.Getenv("OLVADI_CONTRACT_CASES") != "" {
		t.Skip("running a cases file of its own")
	}
	file := filepath.Join(t.TempDir(), "cases.json")
	text := `{"device_timeout_ms": 200, "cases": [
  {"name": "an id beyond 32 bits, unskipped", "call": "read", "items": [[4294967296, 2]], "expect": "argument"},
  {"name": "a port beyond 16 bits, unskipped", "call": "open", "port": 65536, "expect": "argument"},
  {"name": "skipped by the file", "call": "read", "items": [[-1, 2]], "expect": "argument", "skip": {"go": "said so"}}]}`
	if err := os.WriteFile(file, []byte(text), 0o644); err != nil {
		t.Fatal(err)
	}
	cmd := exec.Command(os.Args[0], "-test.run=^TestContractCases$", "-test.count=1", "-test.v")
	cmd.Env = append(os.Environ(), "OLVADI_CONTRACT_CASES="+file)
	out, err := cmd.CombinedOutput()
	s := string(out)
	if err == nil || strings.Count(s, `has no "go" skip key`) != 2 || !strings.Contains(s, "--- SKIP: TestContractCases/skipped_by_the_file") ||
		!strings.Contains(s, "said so") {
		t.Fatalf("the runner with unskipped cases Go cannot make: %v\n%s", err, out)
	}
}

// bindHint is the cases file's words for a failed bind of that cause.
func bindHint(t *testing.T, cause string, port uint16, address string) string {
	t.Helper()
	text, err := os.ReadFile(filepath.Join("..", "contract-cases.json"))
	if err != nil {
		t.Skip("the bind hints: skipped, there is no cases file beside the package")
	}
	var file struct {
		BindHints map[string]string `json:"bind_hints"`
	}
	if err := json.Unmarshal(text, &file); err != nil || file.BindHints[cause] == "" {
		t.Fatalf("the cases file's bind hint %q: %v", cause, err)
	}
	return strings.NewReplacer("{port}", strconv.Itoa(int(port)), "{address}", address).Replace(file.BindHints[cause])
}

func TestADeviceOnTheHostsOwnAddressIsToldToMove(t *testing.T) {
	// The library would bind 127.0.0.1:P and aim at 127.0.0.1:P, the very
	// endpoint it holds: 15 whether anything listens there or not, nothing
	// sent. The port is one the system chose on 127.0.0.2.
	chosen, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 2)})
	if err != nil {
		t.Fatal(err)
	}
	defer chosen.Close()
	port := uint16(chosen.LocalAddr().(*net.UDPAddr).Port)
	_, err = olvadi.Open("127.0.0.1", port, time.Second)
	var e *olvadi.Error
	if !errors.Is(err, olvadi.ErrBind) || !errors.As(err, &e) {
		t.Fatalf("open of 127.0.0.1: %v", err)
	}
	if want := bindHint(t, "own_address", port, "127.0.0.1"); e.Detail != want {
		t.Errorf("detail:\n%s\nwant\n%s", e.Detail, want)
	}
}
