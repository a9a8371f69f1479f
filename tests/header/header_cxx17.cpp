// The public header must stand alone in C++17.
#include "olvadi.h"

#include <cstddef>

static_assert(sizeof(olvadi_value) == 16);
static_assert(offsetof(olvadi_value, length) == 4);
static_assert(offsetof(olvadi_value, value) == 8);
static_assert(OLVADI_ERR_TX_TIMEOUT == 17);

const char *header_cxx17_text(int32_t code)
{
    return olvadi_result_text(code);
}
