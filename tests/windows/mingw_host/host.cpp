// A C++17 host built with mingw-w64 against the unpacked ZIP: the wrapper
// header, olvadi.dll.a through find_package, and olvadi.dll beside it. It
// writes values to a device, reads them back and reads the timestamp.
//   mingw_host ADDRESS PORT
#include <olvadi.hpp>

#include <cstdio>
#include <cstdlib>

// Runs one session through the C++ wrapper and turns it into an exit status. Results go through
// report, which takes error codes, or expect, which takes comparisons; both print a line and count
// a miss in failures. Only a wrong argument count (64) or a failed open (1) ends the run early, so
// later steps still run after a miss, and the count decides between 0 and 1 at the end.
static int failures = 0;

static bool report(const char *what, std::error_code ec)
{
    std::printf("mingw host: %s -> %d (%s)\n", what, ec.value(), ec.message().c_str());
    if (ec)
        ++failures;
    return !ec;
}

static void expect(bool ok, const char *what)
{
    std::printf("mingw host:     %s%s\n", what, ok ? "" : "  <- FAILED");
    if (!ok)
        ++failures;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: mingw_host ADDRESS PORT\n");
        return 64;
    }
    uint32_t version = 0;
    report("version_get", olvadi::version_get(version));
    expect(version == OLVADI_VERSION, "version 2.1");

    std::error_code ec;
    olvadi::device dev = olvadi::device::open(argv[1], uint16_t(std::atoi(argv[2])), 2000, ec);
    if (!report("open", ec))
        return 1;

    // Values of up to four bytes travel in the value field and longer ones through data, so the
    // two items cover both forms.
    uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    olvadi_value written[2] = {};
    written[0].id = 0x50, written[0].length = 3, written[0].value = 0xABCDEF;
    written[1].id = 0x51, written[1].length = 8, written[1].data = block;
    report("values_set 0x50 [3] = 0xabcdef, 0x51 [8] = 0102030405060708", dev.values_set(written, 2));

    // Starts zeroed, so a match with block can only come from bytes the read delivered.
    uint8_t block_back[8] = {};
    olvadi_value back[2] = {};
    back[0].id = 0x50, back[0].length = 3;
    back[1].id = 0x51, back[1].length = 8, back[1].data = block_back;
    if (report("values_get 0x50 [3], 0x51 [8]", dev.values_get(back, 2))) {
        expect(back[0].value == 0xABCDEF, "0x50 reads back 0xabcdef");
        bool same = true;
        for (int i = 0; i < 8; ++i)
            same = same && block_back[i] == block[i];
        expect(same, "0x51 reads back 0102030405060708");
    }

    uint32_t seconds = 0, microseconds = 0;
    if (report("timestamp_get", dev.timestamp_get(seconds, microseconds)))
        std::printf("mingw host:     timestamp %u s %u us\n", unsigned(seconds), unsigned(microseconds));
    // Closed explicitly so that its result is printed and counted before the verdict.
    report("close", dev.close());
    std::printf("mingw host: %s\n", failures == 0 ? "every step passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
