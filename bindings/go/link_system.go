//go:build !olvadi_bundled

package olvadi

// The installed library, found by pkg-config (PKG_CONFIG_PATH for one
// outside the system's directories).

// #cgo pkg-config: olvadi
import "C"
