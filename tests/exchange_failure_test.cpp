// Every failing system call of an exchange, injected on the test's own
// thread (the simulator serves on a thread of its own through the same
// platform layer, and is left alone): each failure, of the class a real one
// would have, takes the path that a real one takes, and afterwards the same
// handle works again.
#include <gtest/gtest.h>

#include <string>

#include "olvadi.h"
#include "platform/platform.h"
#include "sim.h"

namespace {

// Calls of one kind that fail: the `at`th after the handle was made, and
// the `times` - 1 after it.
struct fault {
    plat_call kind;
    int at; // 0: none
    int times;
    plat_error error;
};

struct injection {
    fault faults[2];
    int calls[PLAT_CALL_KINDS];
    int failed;
};

// Only the test's thread counts and fails calls; the simulator's thread
// sees false here, and never touches `injected`.
thread_local bool injecting = false;
injection injected;

bool exchange_hook(plat_call call, plat_error *error)
{
    if (!injecting)
        return false;
    const int n = ++injected.calls[call];
    for (const fault &f : injected.faults) {
        if (f.at != 0 && call == f.kind && n >= f.at && n < f.at + f.times) {
            *error = f.error;
            ++injected.failed;
            return true;
        }
    }
    return false;
}

constexpr uint32_t VALUE_ID = 0x10;
constexpr uint32_t VALUE = 0x1234;

class ExchangeFailures : public ::testing::Test {
protected:
    // The hook is in place before the simulator's thread starts and until
    // it has stopped, so that no thread reads it while it changes.
    void SetUp() override
    {
        plat_set_fault_hook(exchange_hook);
        // The library binds the device's port number on 127.0.0.1; should
        // another program hold it, the device moves to another port.
        for (int attempt = 0; attempt < 20 && device_ == nullptr; ++attempt) {
            std::string error;
            device_ = sim_start(sim_options{}, &error);
            ASSERT_NE(device_, nullptr) << error;
            olvadi_handle *h = nullptr;
            int32_t rc = olvadi_create(&h, "127.0.0.2", sim_port(device_), 1000);
            if (rc == OLVADI_OK) {
                ASSERT_EQ(olvadi_destroy(h), OLVADI_OK);
                break;
            }
            ASSERT_EQ(rc, OLVADI_ERR_BIND);
            sim_stop(device_);
            device_ = nullptr;
        }
        ASSERT_NE(device_, nullptr) << "no free port for the device";
        sim_value_set(device_, VALUE_ID, {VALUE >> 8, VALUE & 0xFF});
    }
    void TearDown() override
    {
        injecting = false;
        sim_stop(device_);
        plat_set_fault_hook(nullptr);
    }

    // One read of the value with the faults injected, and one without.
    int32_t read_with(olvadi_handle *h, const fault (&faults)[2], olvadi_value *item)
    {
        injected = injection{};
        injected.faults[0] = faults[0];
        injected.faults[1] = faults[1];
        injecting = true;
        int32_t rc = olvadi_values_get(h, item, 1);
        injecting = false;
        return rc;
    }

    sim_device *device_ = nullptr;
};

} // namespace

TEST_F(ExchangeFailures, EachFailingCallTakesThePathOfARealOne)
{
    constexpr fault none{PLAT_CALL_KINDS, 0, 0, PLAT_ERROR_OTHER};
    struct {
        const char *what;
        uint32_t timeout_ms;
        fault faults[2];
        int32_t result;
    } const cases[] = {
        {"send interrupted: made again", 1000, {{PLAT_CALL_SEND, 1, 1, PLAT_ERROR_INTERRUPTED}, none}, OLVADI_OK},
        {"send refused once for an earlier datagram's ICMP error: made again",
         1000,
         {{PLAT_CALL_SEND, 1, 1, PLAT_ERROR_UNREACHABLE}, none},
         OLVADI_OK},
        {"send refused on every try (no route): 14",
         1000,
         {{PLAT_CALL_SEND, 1, 3, PLAT_ERROR_UNREACHABLE}, none},
         OLVADI_ERR_SOCKET},
        {"send would block: 17", 1000, {{PLAT_CALL_SEND, 1, 1, PLAT_ERROR_WOULD_BLOCK}, none}, OLVADI_ERR_TX_TIMEOUT},
        {"send timed out: 17", 1000, {{PLAT_CALL_SEND, 1, 1, PLAT_ERROR_TIMED_OUT}, none}, OLVADI_ERR_TX_TIMEOUT},
        {"send failed otherwise: 14", 1000, {{PLAT_CALL_SEND, 1, 1, PLAT_ERROR_OTHER}, none}, OLVADI_ERR_SOCKET},
        {"receive failed: 4", 1000, {{PLAT_CALL_RECEIVE, 1, 1, PLAT_ERROR_OTHER}, none}, OLVADI_ERR_READ},
        {"receive interrupted: waits on", 1000, {{PLAT_CALL_RECEIVE, 1, 1, PLAT_ERROR_INTERRUPTED}, none}, OLVADI_OK},
        {"receive reports an earlier datagram's ICMP error: passed over",
         1000,
         {{PLAT_CALL_RECEIVE, 1, 1, PLAT_ERROR_UNREACHABLE}, none},
         OLVADI_OK},
        {"receive's own timeout ends early: the rest waited for precisely",
         1000,
         {{PLAT_CALL_RECEIVE, 1, 1, PLAT_ERROR_WOULD_BLOCK}, none},
         OLVADI_OK},
        {"the precise wait for readiness failed: 4",
         1000,
         {{PLAT_CALL_RECEIVE, 1, 1, PLAT_ERROR_WOULD_BLOCK}, {PLAT_CALL_WAIT, 1, 1, PLAT_ERROR_OTHER}},
         OLVADI_ERR_READ},
        {"the precise wait for readiness interrupted: waits on",
         1000,
         {{PLAT_CALL_RECEIVE, 1, 1, PLAT_ERROR_WOULD_BLOCK}, {PLAT_CALL_WAIT, 1, 1, PLAT_ERROR_INTERRUPTED}},
         OLVADI_OK},
        {"the receive after the precise wait failed: 4",
         1000,
         {{PLAT_CALL_RECEIVE, 1, 1, PLAT_ERROR_WOULD_BLOCK}, {PLAT_CALL_RECEIVE, 2, 1, PLAT_ERROR_OTHER}},
         OLVADI_ERR_READ},
        {"the socket's receive timeout not set in the middle of the exchange: 14",
         1000,
         {{PLAT_CALL_SOCKOPT, 1, 1, PLAT_ERROR_OTHER}, none},
         OLVADI_ERR_SOCKET},
        {"no timeout, receive failed: 4", 0, {{PLAT_CALL_RECEIVE, 1, 1, PLAT_ERROR_OTHER}, none}, OLVADI_ERR_READ},
        {"no timeout, receive interrupted: waits on",
         0,
         {{PLAT_CALL_RECEIVE, 1, 1, PLAT_ERROR_INTERRUPTED}, none},
         OLVADI_OK},
    };
    for (const auto &c : cases) {
        olvadi_handle *h = nullptr;
        ASSERT_EQ(olvadi_create(&h, "127.0.0.2", sim_port(device_), c.timeout_ms), OLVADI_OK) << c.what;
        olvadi_value item{};
        item.id = VALUE_ID;
        item.length = 2;
        EXPECT_EQ(read_with(h, c.faults, &item), c.result) << c.what;
        // Every failure asked for was made: the branch under test ran.
        EXPECT_EQ(injected.failed, c.faults[0].times + c.faults[1].times) << c.what;
        if (c.result == OLVADI_OK) {
            EXPECT_EQ(item.value, VALUE) << c.what;
        }
        // The same handle works again, whatever the failure left behind (a
        // reply that came after the read gave up is passed over as stale).
        item.value = 0;
        EXPECT_EQ(olvadi_values_get(h, &item, 1), OLVADI_OK) << c.what << ": the read after it";
        EXPECT_EQ(item.value, VALUE) << c.what << ": the read after it";
        EXPECT_EQ(olvadi_destroy(h), OLVADI_OK) << c.what;
    }
}
