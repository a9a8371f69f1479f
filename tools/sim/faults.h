// Faults the simulator can inject into its replies, to show what a client
// does under loss, delay, duplication, strays and damage.
//
// Each reply meets at most one fault. One draw of a seeded generator per reply
// picks it: the probabilities are stacked in the order of sim_fault and the
// draw falls into one of them or past their sum (no fault). Damaged replies
// take further draws for their length and bytes. So the same seed and the same
// sequence of requests give the same faults, byte for byte.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

enum sim_fault {
    SIM_FAULT_NONE,           // the reply as it is
    SIM_FAULT_DROP,           // no reply at all
    SIM_FAULT_LATE,           // the reply, late_ms after it was due
    SIM_FAULT_DUPLICATE,      // the reply twice
    SIM_FAULT_WRONG_SEQUENCE, // the reply with the request's sequence byte plus one
    SIM_FAULT_STRAY,          // first a copy from another port of the device's address, then the reply
    SIM_FAULT_TRUNCATE,       // the first 1 to length - 1 bytes of the reply
    SIM_FAULT_GARBAGE,        // as many random bytes as the reply has, the first never 0xF0
    SIM_FAULT_COUNT
};

// "drop", "late", ...; "none" for SIM_FAULT_NONE.
const char *sim_fault_name(sim_fault fault);

// Probabilities are 0 to 1 and their sum at most 1.
struct sim_fault_options {
    double drop = 0;
    double late = 0;
    uint32_t late_ms = 0; // how late a late reply is; more than 0 when `late` is
    double duplicate = 0;
    double wrong_sequence = 0;
    double stray = 0;
    double truncate = 0;
    double garbage = 0;
    uint64_t seed = 0;
    // Keep a record of every reply's fault for sim_fault_events_take. Grows
    // without bound until taken: for tests, not for a long-running program.
    bool record_events = false;
};

// What happened to one reply.
struct sim_fault_event {
    uint8_t sequence = 0; // the request's sequence byte
    uint16_t command = 0;
    sim_fault fault = SIM_FAULT_NONE;
    uint64_t decided_us = 0; // monotonic time the fault was chosen, just before anything left
};

// Empty when the options are usable, else why not.
std::string sim_fault_options_error(const sim_fault_options &options);
bool sim_faults_enabled(const sim_fault_options &options);

// Parsers for the command line: a probability is a decimal from 0 to 1 with at
// most 9 digits after the point ("0", "1", "0.05", ".5"); LATE is MS:P with MS
// a decimal from 1 to 600000; a seed is a decimal from 0 to 2^64 - 1.
bool parse_probability(const char *text, double *p);
bool parse_late(const char *text, uint32_t *ms, double *p);
bool parse_seed(const char *text, uint64_t *seed);

// Sends one datagram from the device's own socket; true when the socket took it.
using sim_transmit = bool (*)(void *context, const uint8_t *frame, uint32_t length, const plat_endpoint *to);

// The serving thread's fault state; counts and events are read by other threads.
struct fault_injector {
    sim_fault_options options;
    bool active = false;
    uint64_t rng = 0;
    double upper[SIM_FAULT_COUNT]{}; // stacked probabilities, by fault
    plat_socket stray_socket = PLAT_INVALID_SOCKET;
    uint64_t counts[SIM_FAULT_COUNT]{}; // guarded by `lock`
    struct delayed_reply {
        uint64_t due_us;
        std::vector<uint8_t> frame;
        plat_endpoint to;
    };
    std::deque<delayed_reply> late_queue; // serving thread only; due times in order
    std::vector<sim_fault_event> events;  // guarded by `lock`
    mutable std::mutex lock;
    std::vector<uint8_t> scratch; // a damaged reply is built here
};

// Sets the injector up; with a stray probability it binds a second socket on
// `address`, port 0. False with `error` set when that fails.
bool fault_injector_open(fault_injector *f, const sim_fault_options &options, uint32_t address, std::string *error);
// Closes the stray socket; late replies not yet sent are dropped.
void fault_injector_close(fault_injector *f);

// Sends `frame`, the reply to a request, with the fault the next draw picks.
// The fault is counted (and recorded) before anything leaves.
void fault_injector_reply(fault_injector *f, const uint8_t *frame, uint32_t length, const plat_endpoint *to,
                          sim_transmit transmit, void *context);

// The late replies that are due by now, sent in order.
void fault_injector_send_due(fault_injector *f, sim_transmit transmit, void *context);

// How long the serving loop may wait for a request: `poll_us`, or less when a
// late reply falls due sooner (never 0).
uint64_t fault_injector_wait_us(const fault_injector *f, uint64_t poll_us);

void fault_injector_counts(const fault_injector *f, uint64_t out[SIM_FAULT_COUNT]);
std::vector<sim_fault_event> fault_injector_take_events(fault_injector *f);
