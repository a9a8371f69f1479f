// The C++ wrapper (include/olvadi.hpp): a device that closes itself, and
// std::error_code for every result.
//   first_read_cpp [ADDRESS [PORT]]      default 127.0.0.2 5020
#include <olvadi.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    const char *address = argc > 1 ? argv[1] : "127.0.0.2";
    auto port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 5020);

    std::error_code ec;
    olvadi::device dev = olvadi::device::open(address, port, 500, ec);
    if (ec) {
        std::fprintf(stderr, "olvadi: %s (%d)\n", ec.message().c_str(), ec.value());
        return 1;
    }
    uint32_t first, second; // the two words, in reply order
    ec = dev.timestamp_get(first, second);
    if (ec == OLVADI_ERR_RX_TIMEOUT) { // an error_code compares with the C codes
        std::fprintf(stderr, "no reply from %s:%u\n", address, port);
        return 2;
    }

    uint8_t block[8];
    olvadi_value items[2] = {};
    items[0].id = 0x10, items[0].length = 2; // integer in .value
    items[1].id = 0x20, items[1].length = 8, items[1].data = block;
    if (!ec)
        ec = dev.values_get(items, 2); // or a std::span
    if (!ec) {
        std::printf("0x10 = %u, 0x20 starts with %02x\n", items[0].value, block[0]);
        items[0].value = 4321;
        ec = dev.values_set(items, 1, /*wait_for_reply=*/false);
    }
    std::printf("%s\n", ec.message().c_str());
    std::error_code closed = dev.close(); // optional: the destructor closes too
    return ec || closed ? 1 : 0;
}
