package olvadi

import (
	"net"
	"os"
	"runtime"
	"strconv"
	"strings"
)

// Error is a failure of a call: the library's result code, the call, and
// for an argument this package refused, what was wrong. Match it with
// errors.Is against the sentinels below, or read Code.
type Error struct {
	Code   int32  // the library's result code; 1 for an argument refused here, as the library would
	Op     string // "open", "read", "write", "timestamp" or "close"
	Detail string // what this package found wrong with an argument, or ""
}

// Text is the library's sentence for the code (ResultText).
func (e *Error) Text() string { return ResultText(e.Code) }

func (e *Error) Error() string {
	s := "olvadi: " + e.Op + ": " + e.Text() + " (code " + strconv.Itoa(int(e.Code)) + ")"
	if e.Detail != "" {
		s += ": " + e.Detail
	}
	return s
}

// Is matches the sentinel errors whose codes include e's.
func (e *Error) Is(target error) bool {
	s, ok := target.(*sentinel)
	if !ok {
		return false
	}
	return e.Code >= s.low && e.Code <= s.high
}

// Timeout reports whether no reply came in time or sending timed out, as
// net.Error's Timeout does.
func (e *Error) Timeout() bool { return e.Code == 16 || e.Code == 17 }

type sentinel struct {
	text      string
	low, high int32
}

func (s *sentinel) Error() string { return "olvadi: " + s.text }

// The sentinels for errors.Is, each for a code or a range of them.
var (
	ErrArgument error = &sentinel{"invalid argument", 1, 1}               // nothing was sent
	ErrHandle   error = &sentinel{"not a valid handle", 2, 2}             // also a closed Device
	ErrWrite    error = &sentinel{"writing to the device failed", 3, 3}   //
	ErrRead     error = &sentinel{"reading from the device failed", 4, 4} //
	ErrMemory   error = &sentinel{"out of memory", 6, 6}                  //
	ErrNetInit  error = &sentinel{"the socket layer could not be started", 7, 7}
	ErrReply    error = &sentinel{"a malformed reply, or one to another request", 8, 12} // 8 to 12
	ErrGeneral  error = &sentinel{"operation not supported or general failure", 13, 13}
	ErrSocket   error = &sentinel{"socket operation failed", 14, 14}
	ErrBind     error = &sentinel{"the local address and port could not be bound", 15, 15}
	ErrTimeout  error = &sentinel{"timed out", 16, 17} // no reply in time (16), or sending timed out (17)
)

const codeBind = 15

// bindHint is the detail of a failed bind (15) in Open: which port, towards
// which device, and what to try; the same words in every binding.
func bindHint(address string, port uint16) string {
	p := strconv.Itoa(int(port))
	towards := "the local port " + p + " could not be bound on the address towards " + address + ": "
	start := unprivilegedPortStart()
	switch {
	case int(port) < start && !mayBindPrivileged():
		return towards + "the library binds the device's port number on this host too, and a port below " +
			strconv.Itoa(start) + " needs CAP_NET_BIND_SERVICE (or a lower net.ipv4.ip_unprivileged_port_start)"
	case sendsFrom(address) == address:
		return towards + "the device is on this host's own address and holds that port itself; run it on another " +
			"loopback address such as 127.0.0.2"
	default:
		return towards + "this program or another has that device open already, or another user's program holds " +
			"the port (Linux: ss -ulpn 'sport = :" + p + "'; Windows, where a port serves one handle whatever its " +
			"device: netstat -abno -p udp)"
	}
}

// unprivilegedPortStart is the lowest port a process may bind without
// privilege: Linux's sysctl; 0 where no port needs privilege.
func unprivilegedPortStart() int {
	if runtime.GOOS != "linux" {
		return 0
	}
	text, err := os.ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start")
	if err != nil {
		return 1024
	}
	start, err := strconv.Atoi(strings.TrimSpace(string(text)))
	if err != nil {
		return 1024
	}
	return start
}

// mayBindPrivileged tells whether this process holds CAP_NET_BIND_SERVICE
// (bit 10 of its effective set).
func mayBindPrivileged() bool {
	status, err := os.ReadFile("/proc/self/status")
	if err != nil {
		return true
	}
	for _, line := range strings.Split(string(status), "\n") {
		if strings.HasPrefix(line, "CapEff:") {
			bits, err := strconv.ParseUint(strings.TrimSpace(strings.TrimPrefix(line, "CapEff:")), 16, 64)
			return err != nil || bits>>10&1 == 1
		}
	}
	return true
}

// sendsFrom is the local address the system sends from towards the device;
// a connected UDP socket sends nothing.
func sendsFrom(address string) string {
	ip := net.ParseIP(address)
	if ip == nil {
		return ""
	}
	conn, err := net.DialUDP("udp4", nil, &net.UDPAddr{IP: ip, Port: 9})
	if err != nil {
		return ""
	}
	defer conn.Close()
	return conn.LocalAddr().(*net.UDPAddr).IP.String()
}

func argumentError(op, detail string) error { return &Error{Code: 1, Op: op, Detail: detail} }

func closedError(op string) error { return &Error{Code: 2, Op: op, Detail: "the Device is closed"} }
