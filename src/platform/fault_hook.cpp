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
    if (fault_hook == nullptr)
        return false;
    plat_error error = PLAT_ERROR_OTHER;
    if (!fault_hook(call, &error))
        return false;
    plat_set_last_error(error);
    return true;
}
