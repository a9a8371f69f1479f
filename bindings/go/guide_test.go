package olvadi

import (
	"go/ast"
	"go/parser"
	"go/token"
	"os"
	"path/filepath"
	"regexp"
	"strings"
	"testing"
)

// The Go column of doc/bindings.md's table of operations names this
// package's own identifiers, and Open with its own parameters (a guide that
// said timeoutMs led users to pass an untyped number of nanoseconds).
func TestTheContractGuideNamesThePackagesOwn(t *testing.T) {
	text, err := os.ReadFile(filepath.Join("..", "..", "doc", "bindings.md"))
	if err != nil {
		t.Skip("no doc/bindings.md beside the package: ", err)
	}
	exported := map[string]bool{}
	var openParams []string
	files, _ := filepath.Glob("*.go")
	fset := token.NewFileSet()
	for _, f := range files {
		if strings.HasSuffix(f, "_test.go") {
			continue
		}
		file, err := parser.ParseFile(fset, f, nil, 0)
		if err != nil {
			t.Fatal(err)
		}
		for name, obj := range file.Scope.Objects {
			if ast.IsExported(name) {
				exported[name] = true
			}
			if fn, ok := obj.Decl.(*ast.FuncDecl); ok && name == "Open" {
				for _, field := range fn.Type.Params.List {
					for _, n := range field.Names {
						openParams = append(openParams, n.Name)
					}
				}
			}
		}
		for _, decl := range file.Decls {
			if fn, ok := decl.(*ast.FuncDecl); ok && fn.Recv != nil && ast.IsExported(fn.Name.Name) {
				exported[fn.Name.Name] = true
			}
		}
	}
	section := string(text)
	start := strings.Index(section, "## The operations")
	if start < 0 {
		t.Fatal("doc/bindings.md has no section \"The operations\"")
	}
	section = section[start:]
	if end := strings.Index(section[3:], "\n## "); end >= 0 {
		section = section[:end+3]
	}
	names := regexp.MustCompile("(?:olvadi|dev|d)\\.([A-Z]\\w*)")
	rows := 0
	for _, line := range strings.Split(section, "\n") {
		cells := strings.Split(strings.Trim(line, "| "), " | ")
		if !strings.HasPrefix(line, "| ") || len(cells) < 8 || cells[0] == "" {
			continue
		}
		rows++
		goCell := cells[len(cells)-1]
		for _, m := range names.FindAllStringSubmatch(goCell, -1) {
			if !exported[m[1]] {
				t.Errorf("row %q: the guide names %s, which the package does not have", cells[0], m[0])
			}
		}
		if cells[0] == "open" {
			m := regexp.MustCompile(`olvadi\.Open\(([^)]*)\)`).FindStringSubmatch(goCell)
			if m == nil || m[1] != strings.Join(openParams, ", ") {
				t.Errorf("the guide's open is %q; the package has Open(%s)", goCell, strings.Join(openParams, ", "))
			}
		}
	}
	if rows < 8 {
		t.Errorf("%d rows in the table of operations", rows)
	}
}
