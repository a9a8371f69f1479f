package olvadi

import (
	"bufio"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"testing"
)

// benchSimulator starts OLVADI_SIM with the sample's first three values.
func benchSimulator(t *testing.T) (string, uint16, func()) {
	values := filepath.Join(t.TempDir(), "values.txt")
	if err := os.WriteFile(values, []byte("0x10 0x2 04d2\n0x11 0x4 0001e240\n0x12 0x1 2a\n"), 0o600); err != nil {
		t.Fatal(err)
	}
	cmd := exec.Command(os.Getenv("OLVADI_SIM"), "--address", "127.0.0.2", "--port", "0", "--values", values)
	out, err := cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	stop := func() { _ = cmd.Process.Kill(); _ = cmd.Wait() }
	line, _ := bufio.NewReader(out).ReadString('\n')
	host, p, err := net.SplitHostPort(strings.TrimPrefix(strings.TrimSpace(line), "listening on "))
	if err != nil {
		stop()
		t.Fatalf("olvadi-sim said %q", line)
	}
	n, _ := strconv.Atoi(p)
	return host, uint16(n), stop
}
