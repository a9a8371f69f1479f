//go:build olvadi_bundled

package olvadi

// The library compiled from the sources of the checkout this package sits
// in (../../src, ../../include), by the bundled_*.cpp files, and linked
// into the program: no installed library and no pkg-config needed.

// #cgo CPPFLAGS: -I${SRCDIR}/../../include
// #cgo CXXFLAGS: -std=c++20 -fno-exceptions -fno-rtti -fvisibility=hidden -DOLVADI_BUILDING -I${SRCDIR}/../../src
// #cgo LDFLAGS: -lstdc++
// #cgo windows LDFLAGS: -lws2_32 -lbcrypt
import "C"
