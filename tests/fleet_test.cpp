// A fleet on one port: 64 simulated devices on 127.0.1.1 to 127.0.1.64, all
// listening on the same port number, each holding values of its own, with a
// handle to every one of them open at once. Each handle's socket shares the
// port and is connected to its device, so each call must see its own
// device's values and nobody else's; a second handle to an open device, from
// this process or another, is refused before it sends anything.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "olvadi.h"
#include "sim.h"
#include "support/peer.h"

namespace {

constexpr int DEVICES = 64;
constexpr int THREADS = 8;
constexpr uint32_t FLEET_BASE = 0x7F000100; // 127.0.1.0; device i is 127.0.1.(i + 1)
constexpr uint32_t TIMEOUT_MS = 1000;

uint32_t fleet_address(int i)
{
    return FLEET_BASE + 1 + static_cast<uint32_t>(i);
}

std::string address_text(uint32_t address)
{
    return sim_address_text(address);
}

// The values device i holds: two integers and an 8-byte block, each naming i.
uint32_t short_value(int i)
{
    return 0x1000u + static_cast<uint32_t>(i);
}
uint32_t long_value(int i)
{
    return 0xA5000000u | (static_cast<uint32_t>(i) << 8) | 0x5Au;
}
std::vector<uint8_t> block_value(int i)
{
    std::vector<uint8_t> b(8);
    for (int k = 0; k < 8; ++k)
        b[k] = static_cast<uint8_t>(i * 8 + k);
    return b;
}

std::vector<uint8_t> big_endian(uint32_t value, int length)
{
    std::vector<uint8_t> b(static_cast<size_t>(length));
    for (int k = length - 1; k >= 0; --k, value >>= 8)
        b[static_cast<size_t>(k)] = static_cast<uint8_t>(value);
    return b;
}

class Fleet : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One port number that every fleet address, and the library's end on
        // 127.0.0.1, can have: the first device picks it, the rest follow.
        for (int attempt = 0; attempt < 20 && handles_.empty(); ++attempt) {
            stop_all();
            if (start_fleet())
                open_all();
        }
        ASSERT_EQ(handles_.size(), static_cast<size_t>(DEVICES)) << "no port number free on every fleet address";
    }
    void TearDown() override { stop_all(); }

    bool start_fleet()
    {
        for (int i = 0; i < DEVICES; ++i) {
            sim_options options;
            options.address = fleet_address(i);
            options.port = port_;
            std::string error;
            sim_device *d = sim_start(options, &error);
            if (d == nullptr)
                return false;
            if (i == 0)
                port_ = sim_port(d);
            sim_value_set(d, 0x10, big_endian(short_value(i), 2));
            sim_value_set(d, 0x11, big_endian(long_value(i), 4));
            sim_value_set(d, 0x20, block_value(i));
            sims_.push_back(d);
        }
        return true;
    }

    void open_all()
    {
        for (int i = 0; i < DEVICES; ++i) {
            olvadi_handle *h = nullptr;
            if (olvadi_create(&h, address_text(fleet_address(i)).c_str(), port_, TIMEOUT_MS) != OLVADI_OK) {
                close_all();
                return;
            }
            handles_.push_back(h);
        }
    }

    void close_all()
    {
        for (olvadi_handle *h : handles_) {
            if (h != nullptr) {
                EXPECT_EQ(olvadi_destroy(h), OLVADI_OK);
            }
        }
        handles_.clear();
    }

    void stop_all()
    {
        close_all();
        for (sim_device *d : sims_)
            sim_stop(d);
        sims_.clear();
        port_ = 0;
    }

    // Datagrams device i has received, of any kind.
    uint64_t received(int i)
    {
        sim_counters c = sim_counters_get(sims_[static_cast<size_t>(i)]);
        uint64_t n = c.timestamp_reads + c.values_reads + c.values_writes;
        for (uint64_t dropped : c.dropped)
            n += dropped;
        return n;
    }

    uint16_t port_ = 0;
    std::vector<sim_device *> sims_;
    std::vector<olvadi_handle *> handles_;
};

// A read of device i's three values: whether every one is i's.
int32_t read_own(olvadi_handle *h, int i, bool *right)
{
    uint8_t block[8];
    olvadi_value items[3] = {};
    items[0].id = 0x10, items[0].length = 2;
    items[1].id = 0x11, items[1].length = 4;
    items[2].id = 0x20, items[2].length = 8, items[2].data = block;
    int32_t rc = olvadi_values_get(h, items, 3);
    *right = items[0].value == short_value(i) && items[1].value == long_value(i) &&
             std::memcmp(block, block_value(i).data(), 8) == 0;
    return rc;
}

TEST_F(Fleet, EveryHandleOpenAtOnceSeesOnlyItsOwnDeviceFromEightThreads)
{
    // Each thread polls its eight devices in turn and writes to each a value
    // that names the device and the round; afterwards every device must hold
    // its own last value and no other device's.
    constexpr int ROUNDS = 400;
    std::atomic<uint64_t> calls{0}, wrong{0};
    std::map<int32_t, uint64_t> failures[THREADS];
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round) {
                for (int i = t; i < DEVICES; i += THREADS) {
                    olvadi_handle *h = handles_[static_cast<size_t>(i)];
                    bool right = false;
                    int32_t rc = read_own(h, i, &right);
                    calls++;
                    if (rc != OLVADI_OK)
                        failures[t][rc]++;
                    else if (!right)
                        wrong++;
                    olvadi_value w = {};
                    w.id = 0x30, w.length = 4,
                    w.value = (static_cast<uint32_t>(i) << 16) | static_cast<uint32_t>(round);
                    rc = olvadi_values_set(h, &w, 1, 1);
                    calls++;
                    if (rc != OLVADI_OK)
                        failures[t][rc]++;
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    std::map<int32_t, uint64_t> all;
    for (auto &f : failures)
        for (auto [code, n] : f)
            all[code] += n;
    std::string by_code;
    for (auto [code, n] : all)
        by_code.append(" ").append(std::to_string(code)).append(":").append(std::to_string(n));
    std::
        printf("fleet: %d devices on port %u open at once, %d threads, %llu calls, %llu wrong, failures by code:%s\n",
               DEVICES, static_cast<unsigned>(port_), THREADS, static_cast<unsigned long long>(calls.load()),
               static_cast<unsigned long long>(wrong.load()), by_code.empty() ? " none" : by_code.c_str());
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_TRUE(all.empty()) << by_code;
    for (int i = 0; i < DEVICES; ++i) {
        std::vector<uint8_t> held;
        ASSERT_TRUE(sim_value_get(sims_[static_cast<size_t>(i)], 0x30, &held)) << i;
        EXPECT_EQ(held, big_endian((static_cast<uint32_t>(i) << 16) | (ROUNDS - 1), 4)) << "device " << i;
        EXPECT_EQ(sim_counters_get(sims_[static_cast<size_t>(i)]).values_writes, static_cast<uint64_t>(ROUNDS))
            << "device " << i << " got writes of others";
    }
}

TEST_F(Fleet, SecondHandleToAnOpenDeviceIsRefusedSendsNothingAndIsTakenOnceTheFirstIsGone)
{
    const int i = 17;
    const std::string address = address_text(fleet_address(i));
    uint64_t before = received(i);
    olvadi_handle *second = nullptr;
    EXPECT_EQ(olvadi_create(&second, address.c_str(), port_, TIMEOUT_MS), OLVADI_ERR_BIND);
    EXPECT_EQ(second, nullptr);
    // The neighbours on the port are unaffected, and the refused one sent nothing.
    bool right = false;
    EXPECT_EQ(read_own(handles_[16], 16, &right), OLVADI_OK);
    EXPECT_TRUE(right);
    EXPECT_EQ(received(i), before);

    ASSERT_EQ(olvadi_destroy(handles_[static_cast<size_t>(i)]), OLVADI_OK);
    handles_[static_cast<size_t>(i)] = nullptr;
    ASSERT_EQ(olvadi_create(&second, address.c_str(), port_, TIMEOUT_MS), OLVADI_OK);
    handles_[static_cast<size_t>(i)] = second;
    EXPECT_EQ(read_own(second, i, &right), OLVADI_OK);
    EXPECT_TRUE(right);
}

// Runs `body` in a child process and returns its exit status: the child's
// view of this same fleet.
template <typename Body>
int in_child(Body body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(Fleet, AnotherProcessIsRefusedTheOpenDevicesAndGivenTheOthers)
{
    const std::string held = address_text(fleet_address(3));
    ASSERT_EQ(olvadi_destroy(handles_[5]), OLVADI_OK);
    handles_[5] = nullptr;
    const std::string free_device = address_text(fleet_address(5));
    const uint16_t port = port_;
    EXPECT_EQ(in_child([&] {
                  olvadi_handle *h = nullptr;
                  return olvadi_create(&h, held.c_str(), port, 100);
              }),
              OLVADI_ERR_BIND);
    // The other process may open a device that nobody here holds, on the same port.
    EXPECT_EQ(in_child([&] {
                  olvadi_handle *h = nullptr;
                  int32_t rc = olvadi_create(&h, free_device.c_str(), port, TIMEOUT_MS);
                  if (rc != OLVADI_OK)
                      return 100 + rc;
                  bool right = false;
                  rc = read_own(h, 5, &right);
                  olvadi_destroy(h);
                  return rc == OLVADI_OK && right ? 0 : 200;
              }),
              0);
}

// A socket on the library's end of the fleet's port, 127.0.0.1, made the
// way some other program would; -1 when it cannot be had.
int plain_socket_on_library_end(uint16_t port, bool reuse_port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (reuse_port)
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(LOOPBACK_LIBRARY);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

TEST_F(Fleet, PortHeldWithoutSharingOrByAnotherUserStillGives15)
{
    // Free the port on the library's end first: no handle open.
    for (size_t i = 1; i < handles_.size(); ++i) {
        ASSERT_EQ(olvadi_destroy(handles_[i]), OLVADI_OK);
        handles_[i] = nullptr;
    }
    ASSERT_EQ(olvadi_destroy(handles_[0]), OLVADI_OK);
    handles_[0] = nullptr;
    const std::string address = address_text(fleet_address(0));
    olvadi_handle *h = nullptr;

    int plain = plain_socket_on_library_end(port_, false);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(olvadi_create(&h, address.c_str(), port_, TIMEOUT_MS), OLVADI_ERR_BIND)
        << "a socket that does not share";
    close(plain);

    if (geteuid() != 0)
        GTEST_SKIP() << "another user's socket needs root to make";
    // A process of another user that shares the port among its own sockets.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const uint16_t port = port_;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        int s = plain_socket_on_library_end(port, true);
        char ok = s >= 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y');
    EXPECT_EQ(olvadi_create(&h, address.c_str(), port_, TIMEOUT_MS), OLVADI_ERR_BIND) << "another user's socket";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Gone, the port is the library's again.
    ASSERT_EQ(olvadi_create(&h, address.c_str(), port_, TIMEOUT_MS), OLVADI_OK);
    handles_[0] = h;
}

TEST_F(Fleet, DeviceThatIsOffGivesATimeoutAfterTheWholeTimeoutAndIsHeardWhenBack)
{
    const int off = 40;
    olvadi_handle *h = nullptr;
    ASSERT_EQ(olvadi_destroy(handles_[off]), OLVADI_OK);
    ASSERT_EQ(olvadi_create(&h, address_text(fleet_address(off)).c_str(), port_, 200), OLVADI_OK);
    handles_[off] = h;
    sim_stop(sims_[off]);
    sims_[off] = nullptr;
    // Each request draws a port unreachable, which the connected socket
    // reports; the call still waits out its timeout, every time.
    for (int call = 0; call < 3; ++call) {
        bool right = false;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(read_own(h, off, &right), OLVADI_ERR_RX_TIMEOUT) << call;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(took.count(), 200) << call;
        EXPECT_LE(took.count(), 200 + 300) << call;
        EXPECT_EQ(read_own(handles_[off + 1], off + 1, &right), OLVADI_OK) << "a neighbour";
        EXPECT_TRUE(right);
    }
    sim_options options;
    options.address = fleet_address(off);
    options.port = port_;
    std::string error;
    sims_[off] = sim_start(options, &error);
    ASSERT_NE(sims_[off], nullptr) << error;
    sim_value_set(sims_[off], 0x10, big_endian(short_value(off), 2));
    sim_value_set(sims_[off], 0x11, big_endian(long_value(off), 4));
    sim_value_set(sims_[off], 0x20, block_value(off));
    // A late ICMP error may still be queued; the next calls are the device's.
    bool right = false;
    int32_t rc = read_own(h, off, &right);
    EXPECT_EQ(rc, OLVADI_OK);
    EXPECT_TRUE(right);
}

} // namespace
