// olvadi-sim: a device that answers the protocol on one UDP port, for tests,
// demos and work without hardware. Serves until SIGINT or SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "sim.h"
#include "transport/ipv4_address.h"

namespace {

// Differs from the 1 returned when the device cannot start, so a script can tell a wrong command
// line from a failed start.
constexpr int EXIT_USAGE = 64;

// The type that the language lets a signal handler write while the main thread reads it.
volatile std::sig_atomic_t stop_requested = 0;

// Does no more than set the flag: printing or stopping the device is not allowed inside a signal
// handler, so main does both after its loop.
extern "C" void on_stop_signal(int)
{
    stop_requested = 1;
}

void usage(std::FILE *to)
{
    std::fprintf(to, "usage: olvadi-sim [--address A] [--port P] [--values FILE] [FAULT...] [--seed N]\n"
                     "  --address A    dotted-decimal IPv4 address to serve on (default 127.0.0.2)\n"
                     "  --port P       UDP port, 0 to 65535; 0 lets the system pick (default 5020)\n"
                     "  --values FILE  values to start with, one 'ID LENGTH VALUE' a line in hex\n"
                     "faults, each reply meeting at most one; P is a probability from 0 to 1 (e.g. 0.05):\n"
                     "  --drop P            no reply\n"
                     "  --late MS:P         the reply MS milliseconds late (1 to 600000)\n"
                     "  --duplicate P       the reply twice\n"
                     "  --wrong-sequence P  the reply with the request's sequence byte plus one\n"
                     "  --stray P           first a copy of the reply from another port, then the reply\n"
                     "  --truncate P        only the first 1 to length - 1 bytes of the reply\n"
                     "  --garbage P         random bytes instead of the reply (never starting with F0)\n"
                     "  --seed N            seed of the fault generator, 0 to 2^64 - 1 (default 0)\n"
                     "  -h, --help          print this and exit\n");
}

// Returns the exit code, so that main can report a mistake and leave in one statement.
int bad_usage(const std::string &why)
{
    std::fprintf(stderr, "olvadi-sim: %s\n", why.c_str());
    usage(stderr);
    return EXIT_USAGE;
}

// Decimal 0 to 65535, digits only.
bool parse_port(const char *text, uint16_t *port)
{
    size_t n = std::strlen(text);
    // Five digits are at most 99,999, which cannot overflow `v`, so a single range check after the
    // loop is enough. Leading zeros are accepted within the five.
    if (n == 0 || n > 5)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (v > 65535)
        return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    sim_options options;
    options.port = SIM_DEFAULT_PORT;
    bool have_address = false, have_port = false, have_values = false;
    // The fault options, each a probability except --late and --seed.
    sim_fault_options &faults = options.faults;
    // Each row points straight into options.faults, so parsing a value also stores it. A further
    // plain probability needs just a row here and a line in the usage text.
    struct probability_option {
        const char *name;
        double *p;
        bool seen;
    } probabilities[] = {
        {"--drop", &faults.drop, false},
        {"--duplicate", &faults.duplicate, false},
        {"--wrong-sequence", &faults.wrong_sequence, false},
        {"--stray", &faults.stray, false},
        {"--truncate", &faults.truncate, false},
        {"--garbage", &faults.garbage, false},
    };
    bool have_late = false, have_seed = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Acts as soon as it is met: a mistake earlier on the command line is reported first, and
        // anything after --help is not looked at.
        if (option == "--help" || option == "-h") {
            usage(stdout);
            return 0;
        }
        probability_option *fault = nullptr;
        for (probability_option &p : probabilities) {
            if (option == p.name)
                fault = &p;
        }
        // Finds the option's "seen" flag, which also tells whether the option exists: null means
        // neither the table nor this list knows it.
        bool *seen = fault != nullptr        ? &fault->seen
                     : option == "--address" ? &have_address
                     : option == "--port"    ? &have_port
                     : option == "--values"  ? &have_values
                     : option == "--late"    ? &have_late
                     : option == "--seed"    ? &have_seed
                                             : nullptr;
        if (seen == nullptr)
            return bad_usage("unknown argument '" + option + "'");
        // A repeated option is refused even with the same value, rather than letting the last one
        // win.
        if (*seen)
            return bad_usage(option + " given twice");
        *seen = true;
        if (i + 1 >= argc)
            return bad_usage(option + " needs a value");
        // The next argument is taken as the value whatever it looks like: in "--drop --late" the
        // text "--late" is read as a probability and refused. Moving `i` here keeps the loop from
        // reading the value as an option.
        const char *value = argv[++i];
        if (fault != nullptr) {
            if (!parse_probability(value, fault->p))
                return bad_usage(option + " '" + std::string(value) + "' is not a probability from 0 to 1");
        } else if (option == "--late") {
            if (!parse_late(value, &faults.late_ms, &faults.late))
                return bad_usage("--late '" + std::string(value) +
                                 "' is not MS:P (MS from 1 to 600000, P a probability from 0 to 1)");
        } else if (option == "--seed") {
            if (!parse_seed(value, &faults.seed))
                return bad_usage("--seed '" + std::string(value) + "' is not a number from 0 to 2^64 - 1");
        } else if (option == "--address") {
            if (!parse_ipv4_address(value, &options.address))
                return bad_usage("--address '" + std::string(value) + "' is not a dotted-decimal IPv4 address");
        } else if (option == "--port") {
            if (!parse_port(value, &options.port))
                return bad_usage("--port '" + std::string(value) + "' is not a number from 0 to 65535");
        } else {
            // Only --values can get this far, as unknown names were refused above. A new option
            // needs its own branch before this one, or its value would be taken for a file name.
            if (value[0] == '\0')
                return bad_usage("--values needs a file name");
            options.values_path = value;
        }
    }

    // Checked after the loop because these rules span several options: --drop 0.6 and --garbage
    // 0.6 are each valid, but together they make 1.2 and are refused.
    std::string fault_error = sim_fault_options_error(faults);
    if (!fault_error.empty())
        return bad_usage(fault_error);

    // Installed before the device starts, so a signal during the start is kept in the flag and the
    // loop below ends at its first test.
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);

    std::string error;
    sim_device *device = sim_start(options, &error);
    if (device == nullptr) {
        std::fprintf(stderr, "olvadi-sim: %s\n", error.c_str());
        return 1;
    }
    // Printed once the device has started, with the port asked from the device: with --port 0 this
    // line is how a caller learns which port the system picked.
    std::printf("listening on %s:%u\n", sim_address_text(sim_address(device)).c_str(),
                static_cast<unsigned>(sim_port(device)));
    // Output to a pipe is held back in a buffer, so without the flush a program waiting for this
    // line could wait until the simulator exits.
    std::fflush(stdout);

    // The handler wakes nobody, so the flag is polled; a stop is noticed within about 20 ms.
    while (!stop_requested)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // Fetched before sim_stop, because the device is not used after that call.
    sim_counters counters = sim_counters_get(device);
    sim_stop(device);
    // Goes to stderr, so that stdout carries just the listening line.
    std::fprintf(stderr, "olvadi-sim: stopped; %s\n", sim_counters_text(counters).c_str());
    return 0;
}
