package olvadi

import (
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"

	"olvadi/internal/bundle"
)

// The olvadi_bundled build compiles the copies in this folder: they must be
// the checkout's sources, or the bundled build links another library than
// the checkout's.
func TestTheBundledCopiesAreTheCheckoutsSources(t *testing.T) {
	root := filepath.Join("..", "..")
	if _, err := os.Stat(filepath.Join(root, "src")); err != nil {
		t.Skip("no src/ beside the package: ", err)
	}
	stale, err := bundle.Stale(root, ".")
	if err != nil {
		t.Fatal(err)
	}
	if len(stale) > 0 {
		t.Errorf("the bundled copies differ from ../../src and ../../include; run go generate in bindings/go:\n  %s",
			strings.Join(stale, "\n  "))
	}
}

// A change in src/ is seen: in a copy of the tree with one source changed,
// the check reports the copy stale, go generate writes it again, and a
// program built with -tags olvadi_bundled (whose cache has seen the old
// copy) runs the changed library.
func TestAChangeInSrcReachesTheBundledBuild(t *testing.T) {
	root := filepath.Join("..", "..")
	if _, err := os.Stat(filepath.Join(root, "src")); err != nil {
		t.Skip("no src/ beside the package: ", err)
	}
	goTool, err := exec.LookPath("go")
	if err != nil {
		t.Skip("no go command: ", err)
	}
	tree := t.TempDir()
	pkg := filepath.Join(tree, "bindings", "go")
	copyTree(t, filepath.Join(root, "src"), filepath.Join(tree, "src"))
	copyTree(t, filepath.Join(root, "include"), filepath.Join(tree, "include"))
	copyTree(t, ".", pkg)
	program := filepath.Join(pkg, "cmd", "version")
	if err := os.MkdirAll(program, 0o755); err != nil {
		t.Fatal(err)
	}
	write(t, filepath.Join(program, "main.go"), "package main\n\nimport (\n\t\"fmt\"\n\n\t\"olvadi\"\n)\n\n"+
		"func main() { fmt.Println(olvadi.Version()) }\n")
	run := func(args ...string) string {
		t.Helper()
		cmd := exec.Command(goTool, args...)
		cmd.Dir = pkg
		cmd.Env = append(os.Environ(), "GOFLAGS=-mod=mod", "GOPROXY=off", "CGO_ENABLED=1")
		out, err := cmd.CombinedOutput()
		if err != nil {
			t.Fatalf("go %s: %v\n%s", strings.Join(args, " "), err, out)
		}
		return strings.TrimSpace(string(out))
	}
	if got := run("run", "-tags", "olvadi_bundled", "./cmd/version"); got != "2.1" {
		t.Fatalf("before the change: %q", got)
	}
	// The library's version function, changed as a pull might change it.
	lifecycle := filepath.Join(tree, "src", "api", "lifecycle.cpp")
	text, err := os.ReadFile(lifecycle)
	if err != nil {
		t.Fatal(err)
	}
	changed := strings.Replace(string(text), "OLVADI_VERSION;", "0x0909u;", 1)
	if changed == string(text) {
		t.Fatal("src/api/lifecycle.cpp has no OLVADI_VERSION; to change")
	}
	write(t, lifecycle, changed)
	if stale, err := bundle.Stale(tree, pkg); err != nil || len(stale) != 1 || stale[0] != "bundled_api_lifecycle.cpp" {
		t.Fatalf("after the change the check finds %v, %v", stale, err)
	}
	run("generate", ".")
	if got := run("run", "-tags", "olvadi_bundled", "./cmd/version"); got != "9.9" {
		t.Fatalf("after the change and go generate the bundled build says %q", got)
	}
}

func copyTree(t *testing.T, from, to string) {
	t.Helper()
	err := filepath.WalkDir(from, func(p string, e os.DirEntry, err error) error {
		if err != nil {
			return err
		}
		rel, _ := filepath.Rel(from, p)
		if e.IsDir() {
			return os.MkdirAll(filepath.Join(to, rel), 0o755)
		}
		text, err := os.ReadFile(p)
		if err != nil {
			return err
		}
		return os.WriteFile(filepath.Join(to, rel), text, 0o644)
	})
	if err != nil {
		t.Fatal(err)
	}
}

func write(t *testing.T, file, text string) {
	t.Helper()
	if err := os.WriteFile(file, []byte(text), 0o644); err != nil {
		t.Fatal(err)
	}
}
