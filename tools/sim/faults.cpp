/*
 * Passes the simulator's replies through a seeded fault stage. Opening the injector checks the
 * options, turns the probabilities into running sums and binds a second socket if strays can
 * occur; each reply then takes a draw that those sums map to a fault. Late replies are queued, so
 * the serving loop has to ask how long it may wait and call the sending function for them to
 * leave. The lock covers just the counts and events that other threads read: generator, queue and
 * scratch buffer are used without it and must stay on one thread.
 */
#include "faults.h"

#include <algorithm>
#include <cstring>

#include "protocol/frame.h"
#include "transport/datagram.h"

namespace {

// splitmix64: small, fast, and every seed (0 included) gives a good stream.
uint64_t next_random(uint64_t *state)
{
    // The state moves by an odd constant, so it passes through all 2^64 values before repeating;
    // the mixing below works on a copy and does not feed back into it.
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [0, 1), 53 bits.
double next_unit(uint64_t *state)
{
    // Dropping 11 of 64 bits leaves 53, as many as a double holds exactly, and the factor is
    // 2^-53. The largest result is 1 - 2^-53, so a fault with probability 1 is hit on every draw.
    return static_cast<double>(next_random(state) >> 11) * (1.0 / 9007199254740992.0);
}

// Lets the loops below walk the faults in enum order. A new fault needs a case here, or its
// probability counts as 0 and it is never chosen.
double probability_of(const sim_fault_options &o, int fault)
{
    switch (fault) {
    case SIM_FAULT_DROP:
        return o.drop;
    case SIM_FAULT_LATE:
        return o.late;
    case SIM_FAULT_DUPLICATE:
        return o.duplicate;
    case SIM_FAULT_WRONG_SEQUENCE:
        return o.wrong_sequence;
    case SIM_FAULT_STRAY:
        return o.stray;
    case SIM_FAULT_TRUNCATE:
        return o.truncate;
    case SIM_FAULT_GARBAGE:
        return o.garbage;
    default:
        return 0;
    }
}

// With drop 0.1 and late 0.2 the bounds are 0.1 and 0.3: a draw of 0.25 is late, and 0.5 passes
// every bound and means no fault. A fault of probability 0 has the same bound as the one before
// it, so the strict comparison cannot pick it.
sim_fault choose(fault_injector *f)
{
    double u = next_unit(&f->rng);
    for (int fault = SIM_FAULT_DROP; fault < SIM_FAULT_COUNT; ++fault) {
        if (u < f->upper[fault])
            return static_cast<sim_fault>(fault);
    }
    return SIM_FAULT_NONE;
}

// `out` is written only on success. The limit of 20 characters is the length of 2^64 - 1; leading
// zeros are accepted within it.
bool parse_decimal(const char *text, uint64_t max, uint64_t *out)
{
    size_t n = std::strlen(text);
    if (n == 0 || n > 20)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests for overflow before multiplying. With max 600000 and v 60000, digit 0 passes
        // (60000 > 60000 is false), but digit 1 gives 599999 / 10 = 59999 and is refused. The
        // first test keeps max - digit from wrapping below zero when max is a single digit.
        if (digit > max || v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

} // namespace

const char *sim_fault_name(sim_fault fault)
{
    switch (fault) {
    case SIM_FAULT_NONE:
        return "none";
    case SIM_FAULT_DROP:
        return "drop";
    case SIM_FAULT_LATE:
        return "late";
    case SIM_FAULT_DUPLICATE:
        return "duplicate";
    case SIM_FAULT_WRONG_SEQUENCE:
        return "wrong_sequence";
    case SIM_FAULT_STRAY:
        return "stray";
    case SIM_FAULT_TRUNCATE:
        return "truncate";
    case SIM_FAULT_GARBAGE:
        return "garbage";
    default:
        return "unknown";
    }
}

std::string sim_fault_options_error(const sim_fault_options &o)
{
    double sum = 0;
    for (int fault = SIM_FAULT_DROP; fault < SIM_FAULT_COUNT; ++fault) {
        double p = probability_of(o, fault);
        // Written as a negated range so that NaN, for which every comparison is false, is refused
        // as well.
        if (!(p >= 0 && p <= 1))
            return std::string("the probability of ") + sim_fault_name(static_cast<sim_fault>(fault)) +
                   " is not between 0 and 1";
        sum += p;
    }
    // A little room for decimals that do not add up exactly in binary.
    if (sum > 1 + 1e-9)
        return "the fault probabilities add up to more than 1 (each reply meets at most one fault)";
    if (o.late > 0 && o.late_ms == 0)
        return "late replies need a delay of at least 1 ms";
    return "";
}

// Recording alone also counts as enabled: replies then still go through the draw and leave an
// event, even if that event is "none".
bool sim_faults_enabled(const sim_fault_options &o)
{
    for (int fault = SIM_FAULT_DROP; fault < SIM_FAULT_COUNT; ++fault) {
        if (probability_of(o, fault) > 0)
            return true;
    }
    return o.record_events;
}

// "0.05" splits into "0" and "05"; the fraction is read as 5 and padded to 50,000,000, which over
// 10^9 is 0.05. ".5" is valid, while "1." and an empty text are not. A second point ends up in the
// fraction, where parse_decimal refuses it.
bool parse_probability(const char *text, double *p)
{
    // Digits, an optional point and at most 9 more digits, as a fraction of 10^9.
    const char *point = std::strchr(text, '.');
    std::string whole = point ? std::string(text, static_cast<size_t>(point - text)) : std::string(text);
    std::string fraction = point ? std::string(point + 1) : std::string();
    if (whole.empty() && fraction.empty())
        return false;
    if (point && fraction.empty())
        return false;
    if (fraction.size() > 9)
        return false;
    uint64_t w = 0, f = 0;
    if (!whole.empty() && !parse_decimal(whole.c_str(), 1, &w))
        return false;
    if (!fraction.empty() && !parse_decimal(fraction.c_str(), 999999999, &f))
        return false;
    for (size_t i = fraction.size(); i < 9; ++i)
        f *= 10;
    // The whole part may be 1 only with a zero fraction: "1.000" passes, "1.5" does not.
    if (w == 1 && f != 0)
        return false;
    *p = static_cast<double>(w) + static_cast<double>(f) / 1e9;
    return true;
}

// Neither output is written until both halves have passed, so a refused text leaves the caller's
// values alone.
bool parse_late(const char *text, uint32_t *ms, double *p)
{
    const char *colon = std::strchr(text, ':');
    if (colon == nullptr)
        return false;
    std::string delay(text, static_cast<size_t>(colon - text));
    uint64_t d = 0;
    if (!parse_decimal(delay.c_str(), 600000, &d) || d == 0)
        return false;
    if (!parse_probability(colon + 1, p))
        return false;
    *ms = static_cast<uint32_t>(d);
    return true;
}

bool parse_seed(const char *text, uint64_t *seed)
{
    return parse_decimal(text, UINT64_MAX, seed);
}

bool fault_injector_open(fault_injector *f, const sim_fault_options &options, uint32_t address, std::string *error)
{
    std::string why = sim_fault_options_error(options);
    if (!why.empty()) {
        *error = why;
        return false;
    }
    f->options = options;
    f->active = sim_faults_enabled(options);
    // The generator restarts from the seed at each opening, so the same requests meet the same
    // faults again.
    f->rng = options.seed;
    double upper = 0;
    for (int fault = SIM_FAULT_DROP; fault < SIM_FAULT_COUNT; ++fault) {
        upper += probability_of(options, fault);
        f->upper[fault] = upper;
    }
    if (options.stray > 0) {
        f->stray_socket = plat_udp_socket();
        plat_endpoint want{true, 0, address};
        // The bind is tried only on a valid socket. fault_injector_close copes with both ways of
        // failing, as it skips an invalid handle.
        if (f->stray_socket == PLAT_INVALID_SOCKET || plat_bind(f->stray_socket, &want) != 0) {
            *error = "could not bind the second socket that stray replies come from";
            fault_injector_close(f);
            return false;
        }
        plat_socket_ignore_icmp_errors(f->stray_socket);
    }
    // Room for the largest IPv4 datagram. fault_injector_reply copies into this buffer without
    // checking the size, so no reply may be longer.
    f->scratch.resize(UDP_IPV4_DATAGRAM_MAX);
    return true;
}

void fault_injector_close(fault_injector *f)
{
    if (f->stray_socket != PLAT_INVALID_SOCKET)
        plat_socket_close(f->stray_socket);
    // Marks the socket as gone, so a second close does not close the handle again.
    f->stray_socket = PLAT_INVALID_SOCKET;
    f->late_queue.clear();
}

void fault_injector_reply(fault_injector *f, const uint8_t *frame, uint32_t length, const plat_endpoint *to,
                          sim_transmit transmit, void *context)
{
    // An inactive injector takes no draw and counts nothing, so its counts stay at 0 however many
    // replies pass.
    if (!f->active) {
        transmit(context, frame, length, to);
        return;
    }
    sim_fault fault = choose(f);
    // Recorded first, so that whoever receives the reply already sees its fault.
    {
        std::lock_guard<std::mutex> held(f->lock);
        ++f->counts[fault];
        if (f->options.record_events) {
            sim_fault_event e;
            e.sequence = length > 6 ? frame[6] : 0;
            // The command is the low 14 bits of bytes 4 and 5, low byte first: 34 C1 gives 0x0134,
            // as the mask drops the top two bits. A frame too short to hold a field records 0 for
            // it.
            e.command = length > 5 ? static_cast<uint16_t>(frame[4] | ((frame[5] & 0x3F) << 8)) : 0;
            e.fault = fault;
            e.decided_us = plat_monotonic_us();
            f->events.push_back(e);
        }
    }
    uint8_t *scratch = f->scratch.data();
    switch (fault) {
    case SIM_FAULT_NONE:
        transmit(context, frame, length, to);
        break;
    case SIM_FAULT_DROP:
        break;
    case SIM_FAULT_LATE:
        // Every reply gets the same delay on a monotonic clock, so appending keeps the queue in
        // order of due time, and the functions below need look only at its front. The frame is
        // copied because it has to outlast this call.
        f->late_queue.push_back(
            fault_injector::delayed_reply{plat_monotonic_us() + static_cast<uint64_t>(f->options.late_ms) * 1000,
                                          std::vector<uint8_t>(frame, frame + length), *to});
        break;
    case SIM_FAULT_DUPLICATE:
        transmit(context, frame, length, to);
        transmit(context, frame, length, to);
        break;
    case SIM_FAULT_WRONG_SEQUENCE:
        // The caller's frame is const, so the change is made on a copy. The cast makes sequence FF
        // wrap to 00.
        std::memcpy(scratch, frame, length);
        if (length > 6)
            scratch[6] = static_cast<uint8_t>(frame[6] + 1);
        transmit(context, scratch, length, to);
        break;
    case SIM_FAULT_STRAY:
        // The very reply, right in every byte, from a port the client must not believe.
        plat_sendto(f->stray_socket, frame, static_cast<int32_t>(length), to);
        transmit(context, frame, length, to);
        break;
    case SIM_FAULT_TRUNCATE: {
        // For 10 bytes the remainder is 0 to 8 and the cut 1 to 9, so at least one byte is lost
        // and one is left. Frames of 0 or 1 byte go out whole, which also avoids a remainder by
        // zero.
        uint32_t cut = length > 1 ? 1 + static_cast<uint32_t>(next_random(&f->rng) % (length - 1)) : length;
        transmit(context, frame, cut, to);
        break;
    }
    case SIM_FAULT_GARBAGE:
        // A first byte other than the start marker's: random bytes can then never
        // pass for a frame, so the client's answer to them is always the same.
        for (uint32_t i = 0; i < length; i += 8) {
            // Each draw fills 8 bytes and the last one only what is left: 12 bytes take 8 and then
            // 4. The number of draws depends on the length, so it also shifts the faults of later
            // replies.
            uint64_t r = next_random(&f->rng);
            std::memcpy(scratch + i, &r, std::min<uint32_t>(8, length - i));
        }
        if (length > 0 && scratch[0] == 0xF0)
            scratch[0] = 0x0F;
        transmit(context, scratch, length, to);
        break;
    default:
        break;
    }
}

void fault_injector_send_due(fault_injector *f, sim_transmit transmit, void *context)
{
    if (f->late_queue.empty())
        return;
    // The clock is read once; a reply that falls due during the loop waits for the next call.
    uint64_t now = plat_monotonic_us();
    while (!f->late_queue.empty() && f->late_queue.front().due_us <= now) {
        const fault_injector::delayed_reply &d = f->late_queue.front();
        transmit(context, d.frame.data(), static_cast<uint32_t>(d.frame.size()), &d.to);
        // Popped after sending, because `d` refers to the queue's front element.
        f->late_queue.pop_front();
    }
}

uint64_t fault_injector_wait_us(const fault_injector *f, uint64_t poll_us)
{
    if (f->late_queue.empty())
        return poll_us;
    uint64_t now = plat_monotonic_us();
    uint64_t due = f->late_queue.front().due_us;
    // Keeps the unsigned subtraction below from wrapping when the reply is overdue. Otherwise the
    // wait is the smaller of the two: a reply due in 3,000 us cuts a poll of 20,000 to 3,000.
    // `poll_us` must be at least 1, since std::clamp needs its bounds in order.
    if (due <= now)
        return 1;
    return std::clamp<uint64_t>(due - now, 1, poll_us);
}

void fault_injector_counts(const fault_injector *f, uint64_t out[SIM_FAULT_COUNT])
{
    std::lock_guard<std::mutex> held(f->lock);
    for (int fault = 0; fault < SIM_FAULT_COUNT; ++fault)
        out[fault] = f->counts[fault];
}

std::vector<sim_fault_event> fault_injector_take_events(fault_injector *f)
{
    std::lock_guard<std::mutex> held(f->lock);
    std::vector<sim_fault_event> taken;
    // The swap hands over the whole record and leaves an empty one behind, so each event is
    // returned once and the lock is held only briefly.
    taken.swap(f->events);
    return taken;
}
