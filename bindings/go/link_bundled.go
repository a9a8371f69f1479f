//go:build olvadi_bundled

package olvadi

// The library compiled from the copies of its sources in this folder (the
// bundled_* files, which go generate makes from ../../src and
// ../../include), and linked into the program: no installed library and no
// pkg-config needed. The copies lie in the package's own folder so that
// Go's build cache sees every change of them.

// #cgo CPPFLAGS: -DOLVADI_GO_BUNDLED
// #cgo CXXFLAGS: -std=c++20 -fno-exceptions -fno-rtti -fvisibility=hidden -DOLVADI_BUILDING
// #cgo LDFLAGS: -lstdc++
// #cgo windows LDFLAGS: -lws2_32 -lbcrypt
import "C"
