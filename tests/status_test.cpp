/*
 * Checks how transport return values turn into the library's result codes and how result codes
 * turn into text. Both tests call the functions directly with fixed inputs, so they need no socket
 * or device.
 */
#include <gtest/gtest.h>

#include "api/status.h"
#include "olvadi.h"
#include "transport/transport.h"

// Negative values without a mapping must end as OLVADI_ERR_GENERAL, down to INT32_MIN, while zero
// and positive values are success: a count such as 65507 must not come out as a result code.
TEST(StatusFromTransport, EveryTransportCodeHasItsResult)
{
    struct {
        int32_t transport;
        int32_t result;
    } const cases[] = {
        {0, OLVADI_OK},
        {TRANSPORT_ERR_ARGUMENT, OLVADI_ERR_ARGUMENT},
        {TRANSPORT_ERR_MEMORY, OLVADI_ERR_MEMORY},
        {TRANSPORT_ERR_UNSUPPORTED, OLVADI_ERR_GENERAL},
        {TRANSPORT_ERR_WRITE, OLVADI_ERR_WRITE},
        {TRANSPORT_ERR_TX_TIMEOUT, OLVADI_ERR_TX_TIMEOUT},
        {TRANSPORT_ERR_READ, OLVADI_ERR_READ},
        {TRANSPORT_ERR_RX_TIMEOUT, OLVADI_ERR_RX_TIMEOUT},
        {TRANSPORT_ERR_NET_INIT, OLVADI_ERR_NET_INIT},
        {TRANSPORT_ERR_SOCKET, OLVADI_ERR_SOCKET},
        {TRANSPORT_ERR_BIND, OLVADI_ERR_BIND},
        {TRANSPORT_ERR_SOCKOPT, OLVADI_ERR_SOCKET},
        {TRANSPORT_ERR_CLOSE, OLVADI_ERR_GENERAL}, // no row of its own
        {-13, OLVADI_ERR_GENERAL},
        {-1000, OLVADI_ERR_GENERAL},
        {INT32_MIN, OLVADI_ERR_GENERAL},
        {5, OLVADI_OK}, // a byte count
        {65507, OLVADI_OK},
    };
    for (const auto &c : cases)
        EXPECT_EQ(status_from_transport(c.transport), c.result) << "transport code " << c.transport;
}

TEST(ResultText, EveryCodeHasItsOwnSentence)
{
    EXPECT_STREQ(olvadi_result_text(OLVADI_OK), "success");
    EXPECT_STREQ(olvadi_result_text(OLVADI_ERR_RX_TIMEOUT), "no reply from the device within the timeout");
    // 5 lies inside the range 0 to 17 but has no sentence; 18 and -1 lie just outside it.
    for (int32_t unknown : {5, 18, -1, 1000})
        EXPECT_STREQ(olvadi_result_text(unknown), "unknown result code") << unknown;
    // Starting b at a + 1 compares each pair once and never a code with itself.
    for (int32_t a = 0; a <= 17; ++a) {
        for (int32_t b = a + 1; b <= 17; ++b) {
            if (a != 5 && b != 5) {
                EXPECT_STRNE(olvadi_result_text(a), olvadi_result_text(b)) << a << " and " << b;
            }
        }
    }
}
