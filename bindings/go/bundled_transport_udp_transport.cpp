// clang-format off
//go:build olvadi_bundled

// clang-format on
// One of the library's sources, for the olvadi_bundled build.
#include "../../src/transport/udp_transport.cpp"
