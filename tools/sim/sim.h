// olvadi-sim as a library: a real UDP device on one socket, served by its own
// thread, that tests start in their process and the olvadi-sim program wraps.
//
//   sim_options options;                 // 127.0.0.2, port chosen by the system
//   std::string error;
//   sim_device *device = sim_start(options, &error);
//   ... talk to 127.0.0.2:sim_port(device) ...
//   sim_stop(device);
//
// The device answers every well-formed request (see request.h) from the
// address and port it is bound to, to the sender's address and port, and
// drops anything else, counting why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faults.h"
#include "request.h"

inline constexpr uint32_t SIM_DEFAULT_ADDRESS = 0x7F000002; // 127.0.0.2
inline constexpr uint16_t SIM_DEFAULT_PORT = 5020;          // the program's default

struct sim_options {
    uint32_t address = SIM_DEFAULT_ADDRESS; // host byte order
    uint16_t port = 0;                      // 0: the system picks one
    std::string values_path;                // empty: start with no values
    sim_fault_options faults;               // none by default (faults.h)
};

// What the device did since it started. Everything a request changes is
// counted before its reply leaves, so whoever has received a reply sees the
// counts of that request and of every datagram the device received before it.
struct sim_counters {
    uint64_t timestamp_reads = 0; // well-formed requests carried out, by command
    uint64_t values_reads = 0;    // (also those with no_reply 1, which get no reply)
    uint64_t values_writes = 0;
    uint64_t dropped[DROP_REASON_COUNT]{}; // requests dropped, by reason
    uint64_t malformed = 0;                // the sum of dropped[] except DROP_REPLY_TOO_LARGE
    uint64_t replies_sent = 0;             // replies the socket took
    uint64_t send_failures = 0;            // replies the socket refused
    uint64_t receive_errors = 0;           // failed receives other than timeouts
    uint64_t entries_stored = 0;           // write entries stored
    uint64_t faults[SIM_FAULT_COUNT]{};    // replies by the fault they met; counted only with faults on
};

struct sim_device;

// Binds the socket, loads the values file and starts serving. Returns null
// with `error` set when the values file is unreadable or wrong (the message
// names the line) or the socket cannot be bound.
sim_device *sim_start(const sim_options &options, std::string *error);

// Stops serving within a few tens of milliseconds, joins the thread, closes
// the socket and frees the device. Null is ignored.
void sim_stop(sim_device *device);

// The address and port the device is bound to, host byte order.
uint32_t sim_address(const sim_device *device);
uint16_t sim_port(const sim_device *device);

sim_counters sim_counters_get(const sim_device *device);

// Every reply's fault since the last call, in the order the replies were
// made; empty unless options.faults.record_events.
std::vector<sim_fault_event> sim_fault_events_take(sim_device *device);

// The stored bytes of `id`, as written; false when the id has no value.
bool sim_value_get(sim_device *device, uint32_t id, std::vector<uint8_t> *bytes);
// Replaces the value of `id`, as a write request would.
void sim_value_set(sim_device *device, uint32_t id, const std::vector<uint8_t> &bytes);

// One line of "name=count" pairs, for logs.
std::string sim_counters_text(const sim_counters &counters);

// "a.b.c.d" for a host-order address.
std::string sim_address_text(uint32_t address);
