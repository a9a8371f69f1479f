/*
 * Runs a table of strings through parse_ipv4_address, checking both the result and the output
 * variable.
 */
#include <gtest/gtest.h>

#include "transport/ipv4_address.h"

TEST(Ipv4Address, AcceptsOnlyStrictDottedDecimal)
{
    struct {
        const char *text;
        bool ok;
        uint32_t address;
    } const cases[] = {
        {"127.0.0.2", true, 0x7F000002},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"192.168.0.10", true, 0xC0A8000A},
        {"10.20.30.40", true, 0x0A141E28},
        {"", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.", false, 0},
        {".1.2.3", false, 0},
        {"1..2.3", false, 0},
        {"256.0.0.1", false, 0},
        {"1.2.3.1000", false, 0},
        {"01.2.3.4", false, 0},
        {"1.2.3.00", false, 0},
        {"1.2.3.4x", false, 0},
        {"1.2.3.4\n", false, 0},
        {"+1.2.3.4", false, 0},
        {"1.-2.3.4", false, 0},
        {"1 .2.3.4", false, 0},
        {"0x1.2.3.4", false, 0},
        {"localhost", false, 0},
    };
    for (const auto &c : cases) {
        // No accepted row expects this pattern, so a refused string that still wrote its output,
        // even 0, fails the second check.
        uint32_t address = 0xA5A5A5A5;
        EXPECT_EQ(parse_ipv4_address(c.text, &address), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(address, c.ok ? c.address : 0xA5A5A5A5u) << '"' << c.text << '"';
    }
}
