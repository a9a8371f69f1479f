package olvadi_test

import (
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
)

// Two copies of one Device would destroy its handle twice: go vet reports
// a program that copies one by value.
func TestGoVetReportsADeviceCopiedByValue(t *testing.T) {
	goTool, err := exec.LookPath("go")
	if err != nil {
		t.Skip("no go command: ", err)
	}
	here, err := filepath.Abs(".")
	if err != nil {
		t.Fatal(err)
	}
	dir := t.TempDir()
	files := map[string]string{
		"go.mod": "module copier\n\ngo 1.19\n\nrequire olvadi v0.0.0\n\nreplace olvadi => " + here + "\n",
		"main.go": "package main\n\nimport (\n\t\"time\"\n\n\t\"olvadi\"\n)\n\n" +
			"func main() {\n\td, err := olvadi.Open(\"127.0.0.2\", 5020, time.Second)\n\tif err != nil {\n\t\treturn\n\t}\n" +
			"\tcopied := *d\n\t_ = copied.Close()\n}\n",
	}
	for name, text := range files {
		if err := os.WriteFile(filepath.Join(dir, name), []byte(text), 0o644); err != nil {
			t.Fatal(err)
		}
	}
	cmd := exec.Command(goTool, "vet", "-tags", strings.Join(buildTags(), ","), ".")
	cmd.Dir = dir
	cmd.Env = append(os.Environ(), "GOFLAGS=-mod=mod", "GOPROXY=off")
	out, err := cmd.CombinedOutput()
	if err == nil || !strings.Contains(string(out), "copies lock") {
		t.Fatalf("go vet of a program that copies a Device: %v\n%s", err, out)
	}
}
