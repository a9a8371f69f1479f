// olvadi: the command-line client. It reads a device's timestamp, reads and
// writes its values, watches values, and prints the library's version, using
// nothing but the library's public functions.
#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "arguments.h"
#include "olvadi.h"
#include "bind_hint.h"
#include "report.h"

namespace {

// Returned when the command line itself is refused; the other non-zero exit statuses are the
// library's result codes, handed on unchanged.
constexpr int EXIT_USAGE = 64;
constexpr uint64_t TIMEOUT_MAX_MS = OLVADI_TIMEOUT_MS_MAX;
// Text rather than a number, because it stands where a typed word would and goes through the same
// parse_decimal call.
constexpr const char *DEFAULT_TIMEOUT_MS = "1000";

const char *const SYNOPSIS =
    "usage: olvadi [--timeout MS] [--json] ADDRESS:PORT time\n"
    "       olvadi [--timeout MS] [--json] ADDRESS:PORT get ID[:LEN]...\n"
    "       olvadi [--timeout MS] [--json] ADDRESS:PORT set [--no-ack] ID:LEN=VALUE...\n"
    "       olvadi [--timeout MS] [--json] ADDRESS:PORT watch --every MS [--count N] ID[:LEN]...\n"
    "       olvadi version\n";

// Written by on_interrupt and read by run_watch. The standard lets a signal handler write a
// volatile sig_atomic_t; work such as printing or destroying the handle stays outside the handler.
volatile std::sig_atomic_t interrupted = 0;

// The first interrupt ends a watch after the read under way; a second one
// ends the process at once, for a read that waits without limit.
extern "C" void on_interrupt(int sig)
{
    interrupted = 1;
    // Only the signal that arrived goes back to its default action: a SIGTERM after a SIGINT still
    // comes through this handler once.
    std::signal(sig, SIG_DFL);
}

// Prints the reason and the synopsis to stderr and returns the exit status, so that a caller can
// refuse a command line in one return statement.
int usage_error(const std::string &why)
{
    std::fprintf(stderr, "olvadi: %s\n%s", why.c_str(), SYNOPSIS);
    return EXIT_USAGE;
}

// A CLI11 check made from one of our parsers, so that every word is checked
// while the command line is parsed.
template <typename Parse>
CLI::Validator checked_by(Parse parse, const std::string &name)
{
    // CLI11 takes an empty string from a check as a pass and any other text as the error message,
    // so the parsers' own messages reach the user through usage_error.
    return CLI::Validator([parse](std::string &text) { return parse(text); }, "", name);
}

// What the run_ functions and report_failure need to know about the command: the target as typed,
// for messages and JSON, beside its parsed form, for the library and the bind hint.
struct session {
    std::string target_text;
    cli::target target;
    uint32_t timeout_ms = 0;
    bool json = false;
};

// Writes to stderr, so that stdout carries results alone and a program reading the JSON never
// meets these words.
void report_failure(const session &s, int32_t rc)
{
    std::fprintf(stderr, "olvadi: %s: %s (%d)\n", s.target_text.c_str(), olvadi_result_text(rc),
                 static_cast<int>(rc));
    // The library binds the device's port number on the local address it
    // sends from; the bare code does not say who holds it, or what to try.
    if (rc == OLVADI_ERR_BIND)
        std::fprintf(stderr, "olvadi: %s.\n", cli::bind_hint(s.target.address, s.target.port).c_str());
}

void print_line(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Flushed line by line: stdout into a pipe is normally buffered in blocks, and a watch's
    // reader would otherwise get its lines late and in bursts.
    std::fflush(stdout);
}

// The library's records for our items; buffers of long items stay ours.
std::vector<olvadi_value> records_of(std::vector<cli::item> &items)
{
    std::vector<olvadi_value> records(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        // Items up to 4 bytes travel inside the record, longer ones through a pointer to the
        // item's own bytes. The records therefore hold good only while `items` is neither resized
        // nor destroyed. For writing, resize keeps the bytes already parsed; for reading, it makes
        // the room the library fills.
        records[i].id = items[i].id;
        records[i].length = items[i].length;
        if (items[i].length > 4) {
            items[i].bytes.resize(items[i].length);
            records[i].data = items[i].bytes.data();
        } else {
            records[i].value = items[i].value;
        }
    }
    return records;
}

// get and set pass a newline, for one item per line; watch passes a comma, so that each read stays
// on one line.
std::string joined_lines(const std::vector<cli::item> &items, const char *separator)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += separator;
        out += cli::item_line(items[i]);
    }
    return out;
}

// Reads all items in one call and changes the short values only when it succeeds. Long items need
// no copying back, since their records point into `items` itself.
int32_t read_items(olvadi_handle *h, std::vector<cli::item> &items)
{
    std::vector<olvadi_value> records = records_of(items);
    // The cast to 16 bits relies on run_device_command, which has already refused more than
    // OLVADI_ITEMS_MAX items.
    int32_t rc = olvadi_values_get(h, records.data(), static_cast<uint16_t>(records.size()));
    if (rc == OLVADI_OK) {
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].length <= 4)
                items[i].value = records[i].value;
        }
    }
    return rc;
}

// Like the other run_ functions, takes the result of olvadi_create as `rc` and talks to the device
// only if that was OLVADI_OK. With --json a document is printed either way, carrying the result
// code; plain output appears on success alone, and the caller reports the failure on stderr.
int32_t run_time(const session &s, olvadi_handle *h, int32_t rc)
{
    uint32_t first = 0;
    uint32_t second = 0;
    if (rc == OLVADI_OK)
        rc = olvadi_timestamp_get(h, &first, &second);
    if (s.json) {
        std::string doc = "{" + cli::json_head(s.target_text, "time", rc);
        if (rc == OLVADI_OK)
            doc += ",\"first\":" + std::to_string(first) + ",\"second\":" + std::to_string(second);
        print_line(doc + "}");
    } else if (rc == OLVADI_OK) {
        print_line("timestamp " + std::to_string(first) + " " + std::to_string(second));
    }
    return rc;
}

// The items' values are left out of the JSON after a failed read, because they would be the
// initial contents and not the device's.
int32_t run_get(const session &s, olvadi_handle *h, int32_t rc, std::vector<cli::item> &items)
{
    if (rc == OLVADI_OK)
        rc = read_items(h, items);
    if (s.json)
        print_line("{" + cli::json_head(s.target_text, "get", rc) +
                   ",\"items\":" + cli::items_json(items, rc == OLVADI_OK) + "}");
    else if (rc == OLVADI_OK)
        print_line(joined_lines(items, "\n"));
    return rc;
}

// Unlike get, the JSON shows the values even after a failure: they are the ones the user asked to
// write, not something learnt from the device. Plain output repeats them once the write has
// succeeded.
int32_t run_set(const session &s, olvadi_handle *h, int32_t rc, std::vector<cli::item> &items, bool acknowledged)
{
    if (rc == OLVADI_OK) {
        std::vector<olvadi_value> records = records_of(items);
        rc = olvadi_values_set(h, records.data(), static_cast<uint16_t>(records.size()), acknowledged ? 1 : 0);
    }
    if (s.json)
        print_line("{" + cli::json_head(s.target_text, "set", rc) + ",\"acknowledged\":" +
                   (acknowledged ? "true" : "false") + ",\"items\":" + cli::items_json(items, true) + "}");
    else if (rc == OLVADI_OK)
        print_line(joined_lines(items, "\n"));
    return rc;
}

// Reads every `every_ms` until interrupted, `count` reads are done (0: no
// limit) or a read fails. An interrupt ends the wait between reads at once; a
// read under way finishes first, so the handle is always destroyed cleanly.
int32_t run_watch(const session &s, olvadi_handle *h, int32_t rc, std::vector<cli::item> &items, uint64_t every_ms,
                  uint64_t count)
{
    using clock = std::chrono::steady_clock;
    // steady_clock, so that setting the system's time neither stretches nor skips a wait.
    auto next = clock::now();
    // Counting starts at 1, so a `count` of 0 does not match after the first read and the watch
    // goes on. If the handle could not be created, the first pass prints one JSON document with
    // the error and returns.
    for (uint64_t n = 1;; ++n) {
        if (rc == OLVADI_OK)
            rc = read_items(h, items);
        if (s.json)
            print_line("{" + cli::json_head(s.target_text, "watch", rc) + ",\"read\":" + std::to_string(n) +
                       ",\"items\":" + cli::items_json(items, rc == OLVADI_OK) + "}");
        else if (rc == OLVADI_OK)
            print_line(joined_lines(items, ", "));
        if (rc != OLVADI_OK || n == count)
            return rc;
        // The next read is due from the planned start of the last one, not from its end. With 1000
        // ms, a read that takes 300 ms is followed by a wait of 700 ms. One that takes 2500 ms
        // leaves `next` at 1000, which is moved up to 2500: the next read starts at once, and the
        // one after it is due at 3500.
        next += std::chrono::milliseconds(every_ms);
        auto now = clock::now();
        if (next < now)
            next = now; // a slow read delays the next one; missed reads are not made up
        // Short naps, so an interrupt ends the wait without a signal race.
        while (!interrupted && (now = clock::now()) < next)
            std::this_thread::sleep_for(std::min<clock::duration>(next - now, std::chrono::milliseconds(50)));
        // An interrupt is the normal way to end a watch, so it counts as success and the exit
        // status is 0 if the handle closes well.
        if (interrupted)
            return OLVADI_OK;
    }
}

// Needs neither a device nor a handle. On failure it prints to stderr alone, with --json too, and
// returns the library's code.
int run_version(bool json)
{
    uint32_t v = 0;
    int32_t rc = olvadi_version_get(&v);
    if (rc != OLVADI_OK) {
        std::fprintf(stderr, "olvadi: %s (%d)\n", olvadi_result_text(rc), static_cast<int>(rc));
        return rc;
    }
    // The minor number is the low byte and the major number all above it: 0x0203 gives "2.3".
    std::string text = std::to_string(v >> 8) + "." + std::to_string(v & 0xFF);
    if (json)
        print_line(
            "{\"command\":\"version\",\"result\":0,\"text\":\"success\",\"version\":" + cli::json_string(text) + "}");
    else
        print_line(text);
    return 0;
}

// Drops the parsers' messages, because each word has already passed the same parser as a CLI11
// check. Calling it with unchecked words would hide their errors.
std::vector<cli::item> parsed_items(const std::vector<std::string> &words, bool for_writing)
{
    std::vector<cli::item> items(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        if (for_writing)
            cli::parse_write_item(words[i], &items[i]);
        else
            cli::parse_read_item(words[i], &items[i]);
    }
    return items;
}

// The command line as CLI11 fills it in: the options before the subcommand,
// then each subcommand's own.
struct command_line {
    // Options stay as text here and are turned into numbers in run_device_command. The add_
    // functions give CLI11 references to these members, so the object must stay in place until
    // parsing is done.
    std::string timeout_text = DEFAULT_TIMEOUT_MS;
    bool json = false;
    std::string target_text;

    // The subcommands belong to the CLI::App in main; these pointers serve to ask which one was
    // parsed and are valid as long as that object lives.
    CLI::App *time = nullptr;
    CLI::App *get = nullptr;
    std::vector<std::string> get_words;
    CLI::App *set = nullptr;
    std::vector<std::string> set_words;
    bool no_ack = false;
    CLI::App *watch = nullptr;
    std::vector<std::string> watch_words;
    std::string every_text;
    // 0 means no limit. The check on --count starts at 1 and sees typed words only, so this
    // default passes while a typed "--count 0" is refused.
    std::string count_text = "0";
    CLI::App *version = nullptr;
};

auto decimal(uint64_t min, uint64_t max)
{
    // The bounds are captured by value, because the check runs long after this call has returned.
    // The number itself is thrown away; only the message counts.
    return [min, max](const std::string &text) {
        uint64_t v = 0;
        return cli::parse_decimal(text, min, max, &v);
    };
}

// Shared by get and watch, which read the same kind of items. The check parses into a scratch
// item, and only the word is kept.
void add_read_items(CLI::App *command, std::vector<std::string> &words)
{
    command->add_option("items", words, "ID[:LEN]")
        ->required()
        ->type_name("ID[:LEN]")
        ->check(checked_by(
            [](const std::string &text) {
                cli::item it;
                return cli::parse_read_item(text, &it);
            },
            "ID[:LEN]"));
}

void add_common_options(CLI::App &app, command_line &cl)
{
    app.add_option("--timeout", cl.timeout_text,
                   "reply timeout per frame in milliseconds, 0 waits without limit (default 1000)")
        ->type_name("MS")
        ->check(checked_by(decimal(0, TIMEOUT_MAX_MS), "MS"));
    app.add_flag("--json", cl.json, "print JSON instead of plain lines");
    // Not marked as required, because version goes without it; run_device_command and main each
    // check that it is there or absent.
    app.add_option("target", cl.target_text, "the device, a dotted-decimal IPv4 address and a UDP port")
        ->type_name("ADDRESS:PORT")
        ->check(checked_by(
            [](const std::string &text) {
                cli::target t;
                return cli::parse_target(text, &t);
            },
            "ADDRESS:PORT"));
}

void add_time(CLI::App &app, command_line &cl)
{
    cl.time = app.add_subcommand("time", "read the device's timestamp (two 32-bit words)");
}

void add_get(CLI::App &app, command_line &cl)
{
    cl.get = app.add_subcommand("get", "read values; LEN defaults to 4");
    add_read_items(cl.get, cl.get_words);
}

void add_set(CLI::App &app, command_line &cl)
{
    cl.set = app.add_subcommand("set", "write values");
    cl.set->add_flag("--no-ack", cl.no_ack, "do not wait for the device to acknowledge");
    cl.set->add_option("items", cl.set_words, "ID:LEN=VALUE")
        ->required()
        ->type_name("ID:LEN=VALUE")
        ->check(checked_by(
            [](const std::string &text) {
                cli::item it;
                return cli::parse_write_item(text, &it);
            },
            "ID:LEN=VALUE"));
}

void add_watch(CLI::App &app, command_line &cl)
{
    cl.watch = app.add_subcommand("watch", "read values every MS milliseconds until interrupted");
    cl.watch->add_option("--every", cl.every_text, "milliseconds from the start of one read to the next")
        ->required()
        ->type_name("MS")
        ->check(checked_by(decimal(1, 0xFFFFFFFFu), "MS"));
    cl.watch->add_option("--count", cl.count_text, "stop after N reads (default: until interrupted)")
        ->type_name("N")
        ->check(checked_by(decimal(1, UINT64_MAX), "N"));
    add_read_items(cl.watch, cl.watch_words);
}

void add_version(CLI::App &app, command_line &cl)
{
    cl.version = app.add_subcommand("version", "print the library's version");
}

// time, get, set or watch: one handle for the command, destroyed after it;
// the words were checked while the command line was parsed.
int run_device_command(const command_line &cl)
{
    // Reached when the subcommand was given without a target, which the parser accepts.
    if (cl.target_text.empty())
        return usage_error("ADDRESS:PORT is required");
    // At most one of the three lists has words, that of the subcommand given, so testing all of
    // them needs no case for each command.
    for (const auto *words : {&cl.get_words, &cl.set_words, &cl.watch_words}) {
        if (words->size() > OLVADI_ITEMS_MAX)
            return usage_error("at most " + std::to_string(OLVADI_ITEMS_MAX) + " items");
    }

    session s;
    s.target_text = cl.target_text;
    s.json = cl.json;
    cli::parse_target(cl.target_text, &s.target);
    uint64_t timeout_ms = 0;
    cli::parse_decimal(cl.timeout_text, 0, TIMEOUT_MAX_MS, &timeout_ms);
    s.timeout_ms = static_cast<uint32_t>(timeout_ms);
    // For time no list has words and `items` stays empty. The last argument picks the parser:
    // set's words carry values, the others do not.
    std::vector<cli::item> items = parsed_items(cl.get->parsed()   ? cl.get_words
                                                : cl.set->parsed() ? cl.set_words
                                                                   : cl.watch_words,
                                                cl.set->parsed());
    uint64_t every_ms = 0;
    uint64_t count = 0;
    if (cl.watch->parsed()) {
        cli::parse_decimal(cl.every_text, 1, 0xFFFFFFFFu, &every_ms);
        // The lower bound is 0 here, not 1 as in the check, to let the default "0" through.
        cli::parse_decimal(cl.count_text, 0, UINT64_MAX, &count);
        // Only watch catches signals; the other commands keep the default action and end at once.
        // The handler is in place before the handle is created, so an interrupt during creation is
        // remembered too.
        std::signal(SIGINT, on_interrupt);
        std::signal(SIGTERM, on_interrupt);
    }

    olvadi_handle *h = nullptr;
    // A failure is not returned here but passed to the run_ function, so that --json still prints
    // its document.
    int32_t rc = olvadi_create(&h, s.target.address.c_str(), s.target.port, s.timeout_ms);
    if (cl.time->parsed())
        rc = run_time(s, h, rc);
    else if (cl.get->parsed())
        rc = run_get(s, h, rc, items);
    else if (cl.set->parsed())
        rc = run_set(s, h, rc, items, !cl.no_ack);
    else
        rc = run_watch(s, h, rc, items, every_ms, count);

    if (h != nullptr) {
        // The first error wins: the result of closing counts only if the command itself succeeded.
        // By then the output is printed, so a failed close shows on stderr and in the exit status
        // alone.
        int32_t closed = olvadi_destroy(h);
        if (rc == OLVADI_OK)
            rc = closed;
    }
    if (rc != OLVADI_OK)
        report_failure(s, rc);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"olvadi: reads a device's timestamp, and reads, writes and watches its values."};
    app.name("olvadi");
    // Lets a subcommand hand words it does not know to the main command, so that "get 0x10 --json"
    // works with --json at the end. It has to come before the add_ calls, because CLI11
    // subcommands take this setting over when they are created.
    app.fallthrough();
    app.require_subcommand(1);
    app.footer(std::string("\n") + SYNOPSIS +
               "\nIDs, lengths and values of up to 4 bytes are decimal or 0x-hex; a value longer\n"
               "than 4 bytes is exactly 2*LEN hex digits (0x20:8=0011223344556677).\n"
               "Exit status: 0, the library's result code, or 64 for a malformed command line.\n");

    command_line cl;
    add_common_options(app, cl);
    add_time(app, cl);
    add_get(app, cl);
    add_set(app, cl);
    add_watch(app, cl);
    add_version(app, cl);

    try {
        // CallForHelp is itself a ParseError, so its handler must come first, or --help would end
        // as a usage error. The other parse errors return 64 in place of CLI11's own exit codes.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage_error(e.what());
    }

    if (cl.version->parsed()) {
        if (!cl.target_text.empty())
            return usage_error("version takes no ADDRESS:PORT");
        return run_version(cl.json);
    }
    return run_device_command(cl);
}
