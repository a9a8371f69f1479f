// clang-format off
//go:build olvadi_bundled

// clang-format on
// For the package's own tests of the bundled build: the library's failure
// injection, driven from Go (testhook_bundled.go). Nothing calls it
// otherwise.
#include <atomic>

#include "bundled_platform_platform.h"

namespace {

std::atomic<int> live_blocks;
std::atomic<bool> failing_closes;

bool hook(plat_call call, plat_error *)
{
    if (call == PLAT_CALL_ALLOC)
        ++live_blocks;
    if (call == PLAT_CALL_FREE)
        --live_blocks;
    return call == PLAT_CALL_SOCKET_CLOSE && failing_closes;
}

} // namespace

// Counts the library's blocks from now on, and fails every socket close
// while fail_closes is nonzero.
extern "C" void olvadi_go_test_inject(int fail_closes)
{
    live_blocks = 0;
    failing_closes = fail_closes != 0;
    plat_set_fault_hook(hook);
}

extern "C" void olvadi_go_test_stop_injecting(void)
{
    plat_set_fault_hook(nullptr);
}

// Blocks allocated and not freed since olvadi_go_test_inject.
extern "C" int olvadi_go_test_live_blocks(void)
{
    return live_blocks;
}
