//go:build olvadi_bundled && windows

// One of the library's sources, for the olvadi_bundled build.
#include "../../src/platform/win32.cpp"
