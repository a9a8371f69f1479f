/* The public header must stand alone in strict C11. */
#include "olvadi.h"

#include <stddef.h>

_Static_assert(sizeof(olvadi_value) == 16, "olvadi_value is 16 bytes on x86-64");
_Static_assert(offsetof(olvadi_value, id) == 0, "id at 0");
_Static_assert(offsetof(olvadi_value, length) == 4, "length at 4");
_Static_assert(offsetof(olvadi_value, value) == 8, "value at 8");
_Static_assert(offsetof(olvadi_value, data) == 8, "data shares the slot");
_Static_assert(OLVADI_VERSION == 0x0201, "version 2.1");

/* stddef.h does not define int32_t, so this signature compiles only if olvadi.h brings in the
   fixed-width types itself; including stdint.h here would hide that dependency. */
const char *header_c11_text(int32_t code)
{
    return olvadi_result_text(code);
}
