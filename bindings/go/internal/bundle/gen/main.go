// Writes the olvadi_bundled build's copies of the library's sources into
// the package folder: go generate in bindings/go runs it there.
package main

import (
	"fmt"
	"os"
	"path/filepath"

	"olvadi/internal/bundle"
)

func main() {
	root := filepath.Join("..", "..")
	if len(os.Args) > 1 {
		root = os.Args[1]
	}
	if err := bundle.Write(root, "."); err != nil {
		fmt.Fprintln(os.Stderr, "bundle:", err)
		os.Exit(1)
	}
}
