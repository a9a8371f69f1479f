// A program built against the installed package, in C++17 with the wrapper.
#include <olvadi.hpp>

#include <cstdio>

int main()
{
    uint32_t version = 0;
    if (olvadi::version_get(version))
        return 1;
    // An address the library refuses, to see an error_code come back.
    std::error_code ec;
    olvadi::device dev = olvadi::device::open("not-an-address", 5020, 100, ec);
    std::printf("C++ consumer: olvadi %u.%u; opening \"not-an-address\": %s (%s %d)\n", unsigned(version >> 8),
                unsigned(version & 0xFF), ec.message().c_str(), ec.category().name(), ec.value());
    return (ec == OLVADI_ERR_ARGUMENT && !dev) ? 0 : 1;
}
