// Exchanges allocate nothing: everything they need lives in the handle. Every
// call into the C allocator on the calling thread is counted (operator new
// included), and so is every allocation the library asks of its platform
// layer; both must stay at zero from the first exchange after creation on,
// on success and on the failure paths alike.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "support/counting_allocator.h"
#include "support/frames.h"
#include "support/peer.h"
#include "support/items.h"

namespace {

// Allocations the library asks of its platform layer on the counting thread.
thread_local uint64_t platform_allocations = 0;
thread_local bool counting_platform = false;

bool count_platform_calls(plat_call call, plat_error *)
{
    if (counting_platform && call == PLAT_CALL_ALLOC)
        ++platform_allocations;
    return false;
}

enum class device_mode {
    answer,            // answers every request that wants a reply
    stale_then_answer, // first repeats its previous reply, then answers
    silent,            // never answers
};

// A device on its own thread that answers reads with zeros of the right size.
class responder {
public:
    explicit responder(device_mode mode) : mode_(mode)
    {
        dh_ = open_device_and_handle(mode == device_mode::silent ? 30 : 2000);
        if (dh_.handle != nullptr)
            thread_ = std::thread([this] { serve(); });
    }
    ~responder()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close_device_and_handle(&dh_);
    }
    olvadi_handle *handle() const { return dh_.handle; }

private:
    void serve()
    {
        const plat_endpoint library = library_endpoint(dh_.device->port());
        bytes previous;
        datagram d;
        while (!stop_) {
            if (!dh_.device->receive(&d, 20) || d.data.size() < 10)
                continue;
            if (mode_ == device_mode::silent || d.data[7] == 1)
                continue;
            uint16_t command = static_cast<uint16_t>(((d.data[5] & 0x3F) << 8) | d.data[4]);
            bytes payload;
            if (command == CMD_TIMESTAMP_READ)
                payload.assign(8, 0);
            if (command == CMD_VALUES_READ) {
                for (size_t at = 8; at + 8 <= d.data.size() - 2; at += 8)
                    payload.resize(payload.size() + static_cast<size_t>(d.data[at + 4] << 8 | d.data[at + 5]));
            }
            bytes reply = make_reply(command, d.data[6], payload);
            if (mode_ == device_mode::stale_then_answer && !previous.empty())
                dh_.device->send_to(library, previous);
            dh_.device->send_to(library, reply);
            previous = reply;
        }
    }

    device_mode mode_;
    device_and_handle dh_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct counted {
    int32_t result;
    allocation_counts heap;
    uint64_t platform;
};

template <typename F>
counted count_allocations(F call)
{
    platform_allocations = 0;
    counting_platform = true;
    counted c{};
    {
        counting_scope scope;
        c.result = call();
        c.heap = scope.counts();
    }
    counting_platform = false;
    c.platform = platform_allocations;
    return c;
}

class NoAllocation : public ::testing::Test {
protected:
    void SetUp() override { plat_set_fault_hook(count_platform_calls); }
    void TearDown() override { plat_set_fault_hook(nullptr); }
};

} // namespace

TEST_F(NoAllocation, CountingSeesWhatTheThreadAllocates)
{
    // Through a volatile pointer: a compiler may drop a new and delete that
    // nothing else sees.
    static std::vector<int> *volatile escaped = nullptr;
    counted c = count_allocations([] {
        escaped = new std::vector<int>(100);
        delete escaped;
        return 0;
    });
    EXPECT_EQ(c.heap.allocations, 2u);
    EXPECT_GE(c.heap.bytes, 100 * sizeof(int));
    EXPECT_EQ(c.heap.frees, 2u);

    // The library binds the device's port number on 127.0.0.1, which another
    // program may hold: then the device moves to another port.
    olvadi_handle *h = nullptr;
    for (int attempt = 0; attempt < 20; ++attempt) {
        test_peer device;
        c = count_allocations([&] { return olvadi_create(&h, "127.0.0.2", device.port(), 100); });
        if (c.result != OLVADI_ERR_BIND)
            break;
    }
    ASSERT_EQ(c.result, OLVADI_OK);
    EXPECT_EQ(c.platform, 2u) << "the handle and the transport's context";
    EXPECT_EQ(c.heap.allocations, 1u) << "the context; the handle's pages come from the system";
    EXPECT_EQ(olvadi_destroy(h), OLVADI_OK);
}

TEST_F(NoAllocation, ExchangesThatSucceed)
{
    responder device(device_mode::answer);
    ASSERT_NE(device.handle(), nullptr);
    olvadi_handle *h = device.handle();

    std::vector<bytes> buffers(100, bytes(1000));
    std::vector<olvadi_value> small = {item(0x10, 2), item(0x20, 4), item(0x30, 1)};
    std::vector<olvadi_value> large;
    for (uint32_t i = 0; i < 100; ++i)
        large.push_back(item(i, 1000, buffers[i].data())); // two frames each way
    uint32_t first = 0, second = 0;

    struct exchange_case {
        const char *name;
        std::function<int32_t()> call;
    };
    const exchange_case cases[] = {
        {"timestamp", [&] { return olvadi_timestamp_get(h, &first, &second); }},
        {"read 3 small", [&] { return olvadi_values_get(h, small.data(), 3); }},
        {"read 100 x 1000", [&] { return olvadi_values_get(h, large.data(), 100); }},
        {"write 3 small, acknowledged", [&] { return olvadi_values_set(h, small.data(), 3, 1); }},
        {"write 100 x 1000, acknowledged", [&] { return olvadi_values_set(h, large.data(), 100, 1); }},
        {"write 3 small, no reply", [&] { return olvadi_values_set(h, small.data(), 3, 0); }},
    };
    // Twice round: the first exchange on a fresh handle arms the socket.
    for (int round = 0; round < 2; ++round) {
        for (const exchange_case &c : cases) {
            counted n = count_allocations(c.call);
            EXPECT_EQ(n.result, OLVADI_OK) << c.name;
            EXPECT_EQ(n.heap.allocations, 0u) << c.name;
            EXPECT_EQ(n.heap.frees, 0u) << c.name;
            EXPECT_EQ(n.platform, 0u) << c.name;
        }
    }
}

TEST_F(NoAllocation, ExchangesThatFailOrPassOverStaleReplies)
{
    std::vector<olvadi_value> small = {item(0x10, 2), item(0x20, 4), item(0x30, 1)};
    uint32_t first = 0, second = 0;
    {
        responder device(device_mode::stale_then_answer);
        ASSERT_NE(device.handle(), nullptr);
        for (int i = 0; i < 3; ++i) {
            counted n = count_allocations([&] { return olvadi_values_get(device.handle(), small.data(), 3); });
            EXPECT_EQ(n.result, OLVADI_OK);
            EXPECT_EQ(n.heap.allocations + n.heap.frees + n.platform, 0u);
        }
    }
    {
        responder device(device_mode::silent);
        ASSERT_NE(device.handle(), nullptr);
        counted n = count_allocations([&] { return olvadi_timestamp_get(device.handle(), &first, &second); });
        EXPECT_EQ(n.result, OLVADI_ERR_RX_TIMEOUT);
        EXPECT_EQ(n.heap.allocations + n.heap.frees + n.platform, 0u);
        n = count_allocations([&] { return olvadi_values_get(device.handle(), small.data(), 0); });
        EXPECT_EQ(n.result, OLVADI_ERR_ARGUMENT);
        EXPECT_EQ(n.heap.allocations + n.heap.frees + n.platform, 0u);
    }
}
