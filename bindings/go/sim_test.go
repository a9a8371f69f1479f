package olvadi_test

import (
	"bufio"
	"errors"
	"net"
	"os"
	"os/exec"
	"strconv"
	"strings"
	"testing"
	"time"

	"olvadi"
)

// The values the simulator starts with (those of tools/sim/sample-values.txt).
const sampleValues = "0x10 0x2 04d2\n0x11 0x4 0001e240\n0x12 0x1 2a\n0x20 0x8 0123456789abcdef\n" +
	"0x30 0x10 6f6c766164692d73696d2076616c7565\n"

// startSimulator starts OLVADI_SIM on 127.0.0.2 and a port of the system's
// choosing; stop ends it.
func startSimulator(args ...string) (address string, port uint16, stop func(), err error) {
	return startSimulatorAt("127.0.0.2", 0, args...)
}

// startSimulatorAt starts OLVADI_SIM on address and port (0: one of the
// system's choosing).
func startSimulatorAt(at string, on uint16, args ...string) (address string, port uint16, stop func(), err error) {
	program := os.Getenv("OLVADI_SIM")
	if program == "" {
		return "", 0, nil, errors.New("OLVADI_SIM does not name olvadi-sim")
	}
	// A file of its own for each simulator, removed once it listens (it
	// reads its values first).
	f, err := os.CreateTemp("", "olvadi-go-values-*.txt")
	if err != nil {
		return "", 0, nil, err
	}
	values := f.Name()
	defer os.Remove(values)
	_, err = f.WriteString(sampleValues)
	if cerr := f.Close(); err == nil {
		err = cerr
	}
	if err != nil {
		return "", 0, nil, err
	}
	cmd := exec.Command(program, append([]string{"--address", at, "--port", strconv.Itoa(int(on)), "--values", values}, args...)...)
	out, err := cmd.StdoutPipe()
	if err != nil {
		return "", 0, nil, err
	}
	if err := cmd.Start(); err != nil {
		return "", 0, nil, err
	}
	stop = func() { _ = cmd.Process.Kill(); _ = cmd.Wait() }
	line, _ := bufio.NewReader(out).ReadString('\n')
	hostport := strings.TrimPrefix(strings.TrimSpace(line), "listening on ")
	host, p, err := net.SplitHostPort(hostport)
	if err != nil {
		stop()
		return "", 0, nil, errors.New("olvadi-sim said " + strconv.Quote(line))
	}
	n, _ := strconv.Atoi(p)
	return host, uint16(n), stop, nil
}

// simulator is startSimulator for the examples, which need no error, on a
// port that a Device can be opened to (the library binds the same port
// number on the local side, which another program may hold).
func simulator() (string, uint16, func()) {
	for i := 0; i < 20; i++ {
		address, port, stop, err := startSimulator()
		if err != nil {
			panic(err)
		}
		d, err := olvadi.Open(address, port, time.Millisecond)
		if errors.Is(err, olvadi.ErrBind) {
			stop()
			continue
		}
		if d != nil {
			d.Close()
		}
		return address, port, stop
	}
	panic("no port free for olvadi-sim and a Device on both sides")
}

// openSimulated starts a simulator and opens a Device to it. The library
// binds the device's port number on the local side too; when another
// program holds it (ErrBind), the simulator is started on another port.
func openSimulated(t testing.TB, timeout time.Duration, args ...string) *olvadi.Device {
	t.Helper()
	if os.Getenv("OLVADI_SIM") == "" {
		t.Skip("OLVADI_SIM does not name olvadi-sim: the tests against a device are skipped")
	}
	for i := 0; i < 20; i++ {
		address, port, stop, err := startSimulator(args...)
		if err != nil {
			t.Fatal(err)
		}
		d, err := olvadi.Open(address, port, timeout)
		if errors.Is(err, olvadi.ErrBind) {
			stop()
			continue
		}
		if err != nil {
			stop()
			t.Fatal(err)
		}
		t.Cleanup(func() { d.Close(); stop() })
		return d
	}
	t.Fatal("no port free on both sides")
	return nil
}

// silentPeer is a UDP socket on 127.0.0.2 that answers nothing, and a
// Device aimed at it.
func silentPeer(t testing.TB, timeout time.Duration) (*net.UDPConn, *olvadi.Device) {
	t.Helper()
	for i := 0; i < 20; i++ {
		peer, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 2)})
		if err != nil {
			t.Fatal(err)
		}
		d, err := olvadi.Open("127.0.0.2", uint16(peer.LocalAddr().(*net.UDPAddr).Port), timeout)
		if errors.Is(err, olvadi.ErrBind) {
			peer.Close()
			continue
		}
		if err != nil {
			t.Fatal(err)
		}
		t.Cleanup(func() { d.Close(); peer.Close() })
		return peer, d
	}
	t.Fatal("no port free on both sides")
	return nil, nil
}

func assertNothingSent(t *testing.T, peer *net.UDPConn, what string) {
	t.Helper()
	buf := make([]byte, 65536)
	_ = peer.SetReadDeadline(time.Now().Add(150 * time.Millisecond))
	if n, from, err := peer.ReadFromUDP(buf); err == nil {
		t.Fatalf("%s: a refused call sent %d bytes from %v", what, n, from)
	}
}
