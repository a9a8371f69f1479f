// The failure-injection hook shared by every platform file. It is the one
// piece of mutable global state in the library, and only tests set it.
#include "platform.h"

namespace {

plat_fault_hook fault_hook = nullptr;

} // namespace

void plat_set_fault_hook(plat_fault_hook hook)
{
    fault_hook = hook;
}

bool plat_inject_failure(plat_call call)
{
    return fault_hook != nullptr && fault_hook(call);
}
