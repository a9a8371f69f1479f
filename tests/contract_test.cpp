// The bindings' cases (bindings/contract-cases.json) against the C++ wrapper
// and a silent device on 127.0.0.2: what the library itself refuses with
// OLVADI_ERR_ARGUMENT, sending nothing, and what a device that never answers
// gives. Each binding's tests run the same file.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "olvadi.hpp"
#include "support/json.h"
#include "support/peer.h"

namespace {

struct contract_case {
    json spec;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// parameter's raw bytes.
void PrintTo(const contract_case &c, std::ostream *os)
{
    *os << c.spec["name"].text;
}

// On a parse error or a file without "cases", records a test failure, returns an empty list and
// leaves the timeout as it was.
std::vector<contract_case> load_cases(uint32_t *device_timeout_ms)
{
    std::ifstream in(OLVADI_CONTRACT_CASES);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    const std::string source = text.str();
    json file = json_reader(source).parse(&error);
    std::vector<contract_case> cases;
    if (!error.empty() || !file.has("cases")) {
        ADD_FAILURE() << OLVADI_CONTRACT_CASES << ": " << (error.empty() ? "no cases" : error);
        return cases;
    }
    *device_timeout_ms = static_cast<uint32_t>(file["device_timeout_ms"].integer);
    for (const json &c : file["cases"].items)
        cases.push_back({c});
    return cases;
}

// 200 holds until the first call of all_cases() replaces it with the file's value.
uint32_t device_timeout_ms = 200;
const std::vector<contract_case> &all_cases()
{
    // Loaded once, on first use, so the parameterized cases and the check of the file's shape see
    // the same list.
    static const std::vector<contract_case> cases = load_cases(&device_timeout_ms);
    return cases;
}

// The items of a case as C records, with the bytes their data pointers
// point into. A long item without a value keeps a null pointer.
struct records {
    // items[i].data points into buffers[i]. Moving a records keeps those pointers good; a copy's
    // items would still point into the original's buffers.
    std::vector<olvadi_value> items;
    std::vector<std::vector<uint8_t>> buffers;
};

records records_of(const json &spec, bool write)
{
    std::vector<json> listed = spec["items"].items;
    // "repeat" cycles through the listed items until there are that many: 2 listed with a repeat
    // of 5 gives items 0, 1, 0, 1, 0. The list must not be empty then, as its size is the divisor
    // below.
    size_t total = spec.has("repeat") ? static_cast<size_t>(spec["repeat"].integer) : listed.size();
    records out;
    out.items.resize(total);
    out.buffers.resize(total);
    for (size_t i = 0; i < total; ++i) {
        const json &item = listed[i % listed.size()];
        olvadi_value &v = out.items[i];
        v.id = static_cast<uint32_t>(item.items[0].integer);
        v.length = static_cast<uint16_t>(item.items[1].integer);
        v.data = nullptr;
        const json none;
        // A read takes only the id and length, so its items need no third element.
        const json &value = write ? item.items[2] : none;
        if (v.length <= 4) {
            v.value = static_cast<uint32_t>(value.integer);
        } else if (value.kind == json::object) {
            // The buffer's size comes from the object's count, not from the item's length; the two
            // are independent in the file.
            out.buffers[i].assign(static_cast<size_t>(value["zeros"].integer), 0);
            v.data = out.buffers[i].data();
        } else if (!write) {
            out.buffers[i].assign(v.length, 0);
            v.data = out.buffers[i].data();
        }
    }
    return out;
}

class Contract : public ::testing::TestWithParam<contract_case> {
protected:
    void SetUp() override
    {
        plat_net_start();
        device_.reset(open_device_with_free_pair());
        ASSERT_TRUE(device_);
    }
    void TearDown() override
    {
        device_.reset();
        plat_net_stop();
    }

    // Takes datagrams off the device's socket until one receive comes back empty, so a second call
    // counts only what arrived since.
    int datagrams_received()
    {
        int n = 0;
        datagram d;
        while (device_->receive(&d, 50))
            ++n;
        return n;
    }

    std::unique_ptr<test_peer> device_;
};

TEST_P(Contract, Case)
{
    const json &spec = GetParam().spec;
    // A case can opt out of this runner alone, with the reason as the text under "c".
    if (spec["skip"].has("c"))
        GTEST_SKIP() << spec["skip"]["c"].text;
    const std::string call = spec["call"].text;
    const std::string expect = spec["expect"].text;
    std::error_code ec;
    // Declared outside the branches so that the handle stays open while the datagrams are counted;
    // it is destroyed before TearDown closes the peer.
    olvadi::device dev;
    if (call == "open") {
        std::string address = spec.has("address") ? spec["address"].text : "127.0.0.2";
        auto port = static_cast<uint16_t>(spec.has("port") ? spec["port"].integer : device_->port());
        auto timeout = static_cast<uint32_t>(spec.has("timeout_ms") ? spec["timeout_ms"].integer : device_timeout_ms);
        dev = olvadi::device::open(address, port, timeout, ec);
    } else {
        dev = olvadi::device::open("127.0.0.2", device_->port(), device_timeout_ms, ec);
        // Stops here so that a failed open is not taken for the outcome of the call under test.
        ASSERT_FALSE(ec) << ec.message();
        if (call == "timestamp") {
            uint32_t first = 0, second = 0;
            ec = dev.timestamp_get(first, second);
        } else {
            records r = records_of(spec, call == "write");
            ec = call == "read" ? dev.values_get(r.items.data(), r.items.size())
                                : dev.values_set(r.items.data(), r.items.size());
        }
    }
    if (expect == "argument") {
        EXPECT_EQ(ec.value(), OLVADI_ERR_ARGUMENT) << ec.message();
        // The error code alone would not show that the refusal came before anything was sent; the
        // silent peer's empty socket does.
        EXPECT_EQ(datagrams_received(), 0);
    } else if (expect == "timeout") {
        EXPECT_EQ(ec.value(), OLVADI_ERR_RX_TIMEOUT) << ec.message();
        // At least one request must have reached the device, which tells a real wait for a reply
        // from an early failure.
        EXPECT_GE(datagrams_received(), 1);
    } else {
        // Any other word in "expect" fails here instead of passing as success.
        ASSERT_EQ(expect, "ok");
        EXPECT_FALSE(ec) << ec.message();
    }
}

// GoogleTest wants unique names of letters, digits and underscores. The index keeps them unique
// even when two names become alike: "no-id" at index 3 becomes "3_no_id".
std::string case_name(const ::testing::TestParamInfo<contract_case> &info)
{
    std::string name = std::to_string(info.index) + "_";
    for (char c : info.param.spec["name"].text)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Contract, ::testing::ValuesIn(all_cases()), case_name);

// The shape the other runners rely on: every case names a call and an outcome
// they know.
TEST(ContractFile, EveryCaseIsWellFormed)
{
    // An empty list would leave no Contract case to run, so it has to fail here.
    ASSERT_FALSE(all_cases().empty());
    for (const contract_case &c : all_cases()) {
        const json &s = c.spec;
        const std::string call = s["call"].text, expect = s["expect"].text;
        EXPECT_TRUE(call == "open" || call == "read" || call == "write" || call == "timestamp") << s["name"].text;
        EXPECT_TRUE(expect == "argument" || expect == "timeout" || expect == "ok") << s["name"].text;
        // Both directions matter: a read or write without items gives records_of nothing to build
        // from, and items on another call would be ignored.
        EXPECT_EQ(s.has("items"), call == "read" || call == "write") << s["name"].text;
    }
}

} // namespace
