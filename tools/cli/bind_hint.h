// What a failed bind (15) means, and what to try: the same words as every
// binding's, by the cause that this side of the socket can tell.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

std::string bind_hint(const std::string &address, uint16_t port);

} // namespace cli
