// Every failure of olvadi_create and olvadi_destroy, injected one call at a
// time: each gives its own result code and leaves no memory and no socket
// behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "handle.h"
#include "support/peer.h"

namespace {

// What the hook counts and which call it fails.
struct injection {
    int calls[PLAT_CALL_KINDS];
    plat_call fail_kind;
    int fail_at; // the Nth call of that kind fails; 0: none
    int live;    // allocations not yet freed
    bool failed;
};
injection state;

bool hook(plat_call call, plat_error *)
{
    int n = ++state.calls[call];
    if (call == PLAT_CALL_FREE) {
        --state.live;
        return false;
    }
    bool fail = call == state.fail_kind && n == state.fail_at;
    state.failed = state.failed || fail;
    if (call == PLAT_CALL_ALLOC && !fail)
        ++state.live;
    return fail;
}

void inject(plat_call kind, int at)
{
    state = injection{};
    state.fail_kind = kind;
    state.fail_at = at;
    plat_set_fault_hook(hook);
}

void stop_injecting()
{
    plat_set_fault_hook(nullptr);
}

// Open descriptors of this process where the system shows them; -1 elsewhere.
long open_descriptors()
{
#ifdef _WIN32
    // Windows has no such list. Under Wine /proc/self/fd is reachable through
    // drive Z:, but it lists Wine's own descriptors, which Wine keeps cached
    // and opens as it needs, not the program's sockets.
    return -1;
#endif
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

class FailurePaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(owned_device_, nullptr);
        descriptors_ = open_descriptors();
    }
    void TearDown() override { stop_injecting(); }

    void expect_nothing_left(const char *what)
    {
        EXPECT_EQ(state.live, 0) << what << ": allocations left";
        if (descriptors_ >= 0) {
            EXPECT_EQ(open_descriptors(), descriptors_) << what << ": descriptors left";
        }
    }

    // Its port number is free on 127.0.0.1 when the test starts; the library
    // binds it there again and again.
    std::unique_ptr<test_peer> owned_device_{open_device_with_free_pair()};
    test_peer &device_ = *owned_device_;
    long descriptors_ = -1;
};

} // namespace

TEST_F(FailurePaths, EachFailingCallOfCreateHasItsCodeAndLeavesNothing)
{
    struct {
        const char *what;
        plat_call kind;
        int at;
        int32_t result;
    } const cases[] = {
        {"handle allocation", PLAT_CALL_ALLOC, 1, OLVADI_ERR_MEMORY},
        {"context allocation", PLAT_CALL_ALLOC, 2, OLVADI_ERR_MEMORY},
        {"socket layer start-up", PLAT_CALL_NET_START, 1, OLVADI_ERR_NET_INIT},
        {"socket creation", PLAT_CALL_SOCKET, 1, OLVADI_ERR_SOCKET},
        // Not fatal: the socket is bound to the any-address instead.
        {"the socket that learns the local address", PLAT_CALL_SOCKET, 2, OLVADI_OK},
#ifdef _WIN32
        {"bind", PLAT_CALL_BIND, 1, OLVADI_ERR_BIND},
#else
        // The claim on the pair of endpoints: no descriptor for it is the
        // socket layer's failure, a name already held is the port's.
        {"the claim's socket", PLAT_CALL_SOCKET, 3, OLVADI_ERR_SOCKET},
        {"the claim", PLAT_CALL_BIND, 1, OLVADI_ERR_BIND},
        {"bind", PLAT_CALL_BIND, 2, OLVADI_ERR_BIND},
#endif
        {"receive buffer size", PLAT_CALL_SOCKOPT, 1, OLVADI_ERR_SOCKET},
        {"send buffer size", PLAT_CALL_SOCKOPT, 2, OLVADI_ERR_SOCKET},
    };
    for (const auto &c : cases) {
        olvadi_handle *h = nullptr;
        // Bound to the any-address, the library's socket would collide with a
        // device on this same machine; aim that one case at a free port.
        uint16_t port = device_.port();
        if (c.result == OLVADI_OK)
            port = test_peer(LOOPBACK_LIBRARY).port();
        inject(c.kind, c.at);
        int32_t rc = olvadi_create(&h, "127.0.0.2", port, 100);
        EXPECT_TRUE(state.failed) << c.what << ": the call was never made";
        EXPECT_EQ(rc, c.result) << c.what;
        if (rc == OLVADI_OK) {
            EXPECT_EQ(olvadi_destroy(h), OLVADI_OK) << c.what;
        } else {
            EXPECT_EQ(h, nullptr) << c.what;
        }
        stop_injecting();
        expect_nothing_left(c.what);
    }
}

TEST_F(FailurePaths, CreateMakesNoOtherCallThatCouldFail)
{
    // One past the last call of each kind fails nothing: the table above is complete.
#ifdef _WIN32
    constexpr int sockets = 2, binds = 1;
#else
    constexpr int sockets = 3, binds = 2; // and the claim's
#endif
    for (auto [kind, calls] : {std::pair{PLAT_CALL_ALLOC, 2},
                               {PLAT_CALL_NET_START, 1},
                               {PLAT_CALL_SOCKET, sockets},
                               {PLAT_CALL_BIND, binds},
                               {PLAT_CALL_SOCKOPT, 2}}) {
        olvadi_handle *h = nullptr;
        inject(kind, calls + 1);
        ASSERT_EQ(olvadi_create(&h, "127.0.0.2", device_.port(), 100), OLVADI_OK);
        EXPECT_EQ(state.calls[kind], calls);
        EXPECT_EQ(olvadi_destroy(h), OLVADI_OK);
        stop_injecting();
        expect_nothing_left("create and destroy");
    }
}

TEST_F(FailurePaths, FailedCloseIsReportedAndTheRetryReleasesTheHandle)
{
    olvadi_handle *h = nullptr;
    inject(PLAT_CALL_SOCKET_CLOSE, 1);
    ASSERT_EQ(olvadi_create(&h, "127.0.0.2", device_.port(), 100), OLVADI_OK);
    EXPECT_EQ(olvadi_destroy(h), OLVADI_ERR_SOCKET);
    EXPECT_EQ(state.live, 1) << "the handle stays until the retry";
    EXPECT_EQ(olvadi_destroy(h), OLVADI_OK);
    stop_injecting();
    expect_nothing_left("failed close");
}

TEST_F(FailurePaths, WithoutTheRandomSourceHandlesStillStartApart)
{
    // Creation never fails for want of randomness: the clock and the block's
    // address stand in, and still differ from one handle to the next.
    inject(PLAT_CALL_RANDOM, 0);
    state.fail_kind = PLAT_CALL_RANDOM;
    std::set<uint8_t> first_bytes;
    for (int i = 0; i < 64; ++i) {
        state.fail_at = state.calls[PLAT_CALL_RANDOM] + 1;
        olvadi_handle *h = nullptr;
        ASSERT_EQ(olvadi_create(&h, "127.0.0.2", device_.port(), 100), OLVADI_OK) << i;
        first_bytes.insert(h->sequence);
        ASSERT_EQ(olvadi_destroy(h), OLVADI_OK) << i;
    }
    EXPECT_TRUE(state.failed);
    EXPECT_GE(first_bytes.size(), 16u) << "64 handles in a row started at only a few sequence bytes";
    stop_injecting();
    expect_nothing_left("random source");
}

TEST_F(FailurePaths, ManyCyclesLeaveNothingBehind)
{
    inject(PLAT_CALL_ALLOC, 0);
    for (int i = 0; i < 10000; ++i) {
        olvadi_handle *h = nullptr;
        ASSERT_EQ(olvadi_create(&h, "127.0.0.2", device_.port(), 100), OLVADI_OK) << i;
        ASSERT_EQ(olvadi_destroy(h), OLVADI_OK) << i;
    }
    olvadi_handle *holder = nullptr;
    ASSERT_EQ(olvadi_create(&holder, "127.0.0.2", device_.port(), 100), OLVADI_OK);
    for (int i = 0; i < 500; ++i) {
        olvadi_handle *h = nullptr;
        ASSERT_EQ(olvadi_create(&h, "127.0.0.2", device_.port(), 100), OLVADI_ERR_BIND) << i;
        ASSERT_EQ(olvadi_create(&h, "\\\\.\\COM1", device_.port(), 100), OLVADI_ERR_GENERAL) << i;
    }
    EXPECT_EQ(olvadi_destroy(holder), OLVADI_OK);
    stop_injecting();
    expect_nothing_left("cycles");
}
