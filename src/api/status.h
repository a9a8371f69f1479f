#pragma once

#include <cstdint>

// The result code for a transport operation's result: 0 for success or a
// byte count, the code of its row for -1 to -11, and 13 for any other
// negative value.
int32_t status_from_transport(int32_t code);
