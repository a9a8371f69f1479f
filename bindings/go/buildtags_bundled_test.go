//go:build olvadi_bundled

package olvadi_test

func buildTags() []string { return []string{"olvadi_bundled"} }
