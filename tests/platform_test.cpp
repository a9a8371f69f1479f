// The platform layer's own arithmetic and primitives, on whichever platform
// the tests run: the counter conversion behind the Windows clock, the
// library's aligned blocks, and the synchronous file operations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "platform/ticks.h"

#ifdef _WIN32
#include <io.h> // _pipe and _get_osfhandle: the C runtime's, not the system's headers
#else
#include <unistd.h>
#endif

namespace {

// The exact floor(counter * 1e6 / frequency), in 128 bits.
uint64_t exact_microseconds(uint64_t counter, uint64_t frequency)
{
    return static_cast<uint64_t>(static_cast<unsigned __int128>(counter) * 1000000u / frequency);
}

constexpr uint64_t NEAR_2_63 = (uint64_t{1} << 63) - 1;

} // namespace

TEST(TicksToMicroseconds, ExactForRealFrequenciesHoweverLongTheSystemRan)
{
    // 10 MHz is what Windows reports today, 3,579,545 Hz the old ACPI timer,
    // 2.4 GHz a counter that runs at the processor's clock.
    for (uint64_t frequency :
         {uint64_t{10000000}, uint64_t{3579545}, uint64_t{2400000000}, uint64_t{1000000}, uint64_t{1}}) {
        // Near 2^63 the product counter * 1e6 would need 83 bits.
        for (uint64_t counter : {uint64_t{0}, uint64_t{1}, frequency - 1, frequency, frequency + 1,
                                 NEAR_2_63 / 1000000, NEAR_2_63 - frequency, NEAR_2_63 - 1, NEAR_2_63}) {
            if (frequency < 1000000 && counter > UINT64_MAX / 1000000 * frequency)
                continue; // the result itself would not fit 64 bits
            EXPECT_EQ(ticks_to_microseconds(counter, frequency), exact_microseconds(counter, frequency))
                << counter << " ticks at " << frequency << " Hz";
        }
    }
    EXPECT_EQ(ticks_to_microseconds(NEAR_2_63, 10000000), 922337203685477580u);
}

TEST(TicksToMicroseconds, NeverGoesBackwardsAcrossSecondBoundaries)
{
    for (uint64_t frequency : {uint64_t{10000000}, uint64_t{3579545}, uint64_t{2400000000}}) {
        uint64_t base = NEAR_2_63 / frequency * frequency - 5; // just before a whole second
        uint64_t previous = ticks_to_microseconds(base, frequency);
        for (uint64_t counter = base + 1; counter < base + 10; ++counter) {
            uint64_t now = ticks_to_microseconds(counter, frequency);
            EXPECT_GE(now, previous) << counter << " ticks at " << frequency << " Hz";
            EXPECT_EQ(now, exact_microseconds(counter, frequency));
            previous = now;
        }
    }
}

TEST(TicksToMicroseconds, AbsurdFrequenciesStayWithinAMicrosecond)
{
    EXPECT_EQ(ticks_to_microseconds(12345, 0), 0u);
    // Above 18 THz the remainder's product would overflow.
    for (uint64_t frequency : {uint64_t{1} << 62, UINT64_MAX, UINT64_MAX / 1000000 + 1}) {
        for (uint64_t counter : {frequency - 1, frequency / 2, NEAR_2_63, UINT64_MAX}) {
            uint64_t got = ticks_to_microseconds(counter, frequency);
            uint64_t exact = exact_microseconds(counter, frequency);
            EXPECT_LE(got > exact ? got - exact : exact - got, 1u) << counter << " ticks at " << frequency << " Hz";
        }
    }
}

TEST(PlatformClock, AdvancesInMicroseconds)
{
    uint64_t start = plat_monotonic_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t took = plat_monotonic_us() - start;
    EXPECT_GE(took, 45000u);
    EXPECT_LT(took, 5000000u);
}

TEST(PlatformWait, ReadinessWaitNeverEndsEarlyAndSeesADatagramAtOnce)
{
    // The wait that finishes what a socket's receive timeout leaves: from a
    // microsecond to more than a tick. On Linux never shorter than asked;
    // Windows does not promise that of select (the transport checks its
    // clock after it either way).
    ASSERT_EQ(plat_net_start(), 0);
    plat_socket s = plat_udp_socket();
    ASSERT_NE(s, PLAT_INVALID_SOCKET);
    plat_endpoint any{true, 0, 0x7F000001};
    ASSERT_EQ(plat_bind(s, &any), 0);
    ASSERT_EQ(plat_socket_name(s, &any), 0);
    for (uint32_t us : {1u, 300u, 999u, 1500u, 20000u}) {
        uint64_t start = plat_monotonic_us();
        EXPECT_EQ(plat_wait_readable(s, us), 0) << us;
        uint64_t took = plat_monotonic_us() - start;
        EXPECT_LT(took, us + 1000000u);
#ifndef _WIN32
        EXPECT_GE(took, us);
#endif
    }
    uint8_t byte = 7;
    ASSERT_EQ(plat_sendto(s, &byte, 1, &any), 1);
    uint64_t start = plat_monotonic_us();
    EXPECT_EQ(plat_wait_readable(s, 2000000), 1);
    EXPECT_LT(plat_monotonic_us() - start, 1000000u);
    plat_endpoint from{};
    uint8_t got = 0;
    EXPECT_EQ(plat_recvfrom_ready(s, &got, 1, &from), 1);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(from.port, any.port);
    plat_socket_close(s);
    plat_net_stop();
}

TEST(PlatformWait, TimerTickIsOneOfTheTicksInUse)
{
    // 1 ms (1000 Hz) to Windows' default 15.625 ms; the receive timeout is
    // armed short of the deadline by two of them.
    uint32_t tick = plat_timer_tick_us();
    EXPECT_GE(tick, 1000u);
    EXPECT_LE(tick, 15625u);
}

TEST(PlatformAlloc, BlocksStartOnCacheLines)
{
    for (size_t size : {size_t{1}, size_t{63}, size_t{64}, size_t{100}, size_t{2 * 65536 + 200}}) {
        void *block = plat_alloc(size);
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u) << size;
        std::memset(block, 0xA5, size);
        plat_free(block);
    }
    plat_free(nullptr);
}

namespace {

// A pipe as two platform file handles: [0] reads, [1] writes.
bool make_pipe(plat_file ends[2])
{
    int fds[2];
#ifdef _WIN32
    if (_pipe(fds, 4096, 0x8000 /* _O_BINARY */) != 0)
        return false;
    // The handles are closed through the platform layer; the C runtime's
    // two descriptors are left unused from here on.
    ends[0] = _get_osfhandle(fds[0]);
    ends[1] = _get_osfhandle(fds[1]);
#else
    if (pipe(fds) != 0)
        return false;
    ends[0] = fds[0];
    ends[1] = fds[1];
#endif
    return true;
}

} // namespace

TEST(PlatformFile, WritesReadsAndSeesTheEndOfThePipe)
{
    plat_file ends[2];
    ASSERT_TRUE(make_pipe(ends));
    const uint8_t frame[] = {0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x05, 0x00, 0x00, 0xA5, 0x0F};
    EXPECT_EQ(plat_file_write(ends[1], frame, sizeof frame), static_cast<int32_t>(sizeof frame));
    uint8_t got[64] = {};
    ASSERT_EQ(plat_file_read(ends[0], got, sizeof got), static_cast<int32_t>(sizeof frame));
    EXPECT_EQ(std::memcmp(got, frame, sizeof frame), 0);
    EXPECT_EQ(plat_file_close(ends[1]), 0);
    // With the writer gone the reader sees the end, not an error.
    EXPECT_EQ(plat_file_read(ends[0], got, sizeof got), 0);
    EXPECT_EQ(plat_file_close(ends[0]), 0);
}
