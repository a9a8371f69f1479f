// olvadi_exporter: a Prometheus multi-target exporter for olvadi devices.
// Prometheus sends one scrape per device, /probe?target=A.B.C.D:PORT&module=
// NAME, and the exporter makes the module's exchanges during that scrape,
// through the library's public functions only. Linux only.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "exposition.h"
#include "flags.h"
#include "olvadi.h"
#include "probe.h"
#include "self_metrics.h"

namespace {

using namespace exporter;

constexpr int EXIT_USAGE = 64;
// Worker threads beyond the probe cap, so that /metrics, refusals and
// reloads are answered while every probe slot is taken.
constexpr size_t SPARE_THREADS = 16;

// One instance lives in main and is shared by the HTTP workers, the signal thread and main itself.
// The options stay fixed once threads run, and a configuration is not changed after it is
// published, only replaced. Where both locks are needed, reload_lock is taken before config_lock.
struct exporter_state {
    options opts;
    std::mutex config_lock;
    std::shared_ptr<const config> current; // under config_lock
    device_pool *pool = nullptr;
    self_metrics metrics;
    std::mutex reload_lock; // one reload at a time
};

// Returns a counted pointer, so a request keeps its configuration alive through a reload. Hold the
// pointer for as long as any reference into the configuration is used.
std::shared_ptr<const config> current_config(exporter_state *s)
{
    std::lock_guard<std::mutex> guard(s->config_lock);
    return s->current;
}

void log_line(const std::string &line)
{
    // The line goes out in one call because stdio locks the stream per call; lines from different
    // threads then do not mix.
    std::fprintf(stderr, "olvadi_exporter: %s\n", line.c_str());
    std::fflush(stderr);
}

// Reads the file again; a bad one leaves the running configuration as it is.
bool reload(exporter_state *s, std::string *error)
{
    // Held over the file read as well: otherwise two reloads could finish in the wrong order and
    // the older text would win.
    std::lock_guard<std::mutex> one(s->reload_lock);
    auto fresh = std::make_shared<config>();
    if (!load_config(s->opts.config_file, fresh.get(), error)) {
        s->metrics.config_errors.fetch_add(1);
        s->metrics.last_reload_ok = 0;
        log_line("reload refused, the previous configuration is kept: " + *error);
        return false;
    }
    {
        // This lock covers the pointer swap alone, so probes do not wait for the file. The old
        // configuration is freed when the last request using it lets go.
        std::lock_guard<std::mutex> guard(s->config_lock);
        s->current = fresh;
    }
    s->metrics.reloads.fetch_add(1);
    s->metrics.last_reload_ok = 1;
    log_line("configuration " + s->opts.config_file + " loaded: " + std::to_string(fresh->modules.size()) +
             " module(s)");
    return true;
}

void answer_text(httplib::Response &res, int status, const std::string &body)
{
    res.status = status;
    res.set_content(body, "text/plain; charset=utf-8");
}

// A value from the request, as a refusal repeats it: in quotes, at most 100
// bytes, control bytes and quotes as \xNN, so that the reason stays one line.
std::string shown_value(const std::string &text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < 100; ++i) {
        // Where char is signed, a byte such as 0xC3 would be negative and count as a control byte;
        // unsigned, it passes through unchanged. The backslash is escaped too, so a literal \x22
        // in the request cannot be confused with an escaped quote: a"b is shown as "a\x22b".
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > 100)
        out += "...";
    return out + "\"";
}

void refuse(exporter_state *s, httplib::Response &res, const std::string &why)
{
    // Relaxed order is enough for a plain tally that no other data depends on.
    s->metrics.bad_requests.fetch_add(1, std::memory_order_relaxed);
    answer_text(res, 400, why + "\n");
}

// How often a parameter is named in the raw query. The parsed parameters
// cannot tell: the HTTP library keeps a name=value pair given twice once.
size_t param_count(const httplib::Request &req, const std::string &name)
{
    size_t q = req.target.find('?');
    if (q == std::string::npos)
        return 0;
    size_t n = 0;
    std::string query = req.target.substr(q + 1);
    size_t from = 0;
    // For "target=a&target=a" this counts 2 where the parsed parameters hold 1. Keys are decoded
    // before the comparison, so "t%61rget" counts as target too. A piece without = has its key end
    // at the separator, since the = found later, or npos, lies beyond it. Stepping to size + 1
    // after the last piece ends the loop.
    while (from <= query.size()) {
        size_t to = query.find_first_of("&;", from);
        if (to == std::string::npos)
            to = query.size();
        std::string key = query.substr(from, std::min(query.find('=', from), to) - from);
        if (httplib::detail::decode_url(key, true) == name)
            ++n;
        from = to + 1;
    }
    return n;
}

// The parameter's one value; false when it is given more than once.
bool single_param(const httplib::Request &req, const char *name, std::string *value, bool *present)
{
    // The larger count decides, so a repeat seen either way is refused. A missing parameter is no
    // error here: the result is true with present false, and the caller knows which ones are
    // required.
    size_t n = std::max(param_count(req, name), req.params.count(name));
    *present = n == 1;
    if (n == 1)
        *value = req.params.find(name)->second;
    return n <= 1;
}

void handle_probe(exporter_state *s, const httplib::Request &req, httplib::Response &res)
{
    std::string target_text, module_name, debug_text;
    bool has_target, has_module, has_debug;
    for (auto [name, value, present] :
         {std::tuple{"target", &target_text, &has_target}, std::tuple{"module", &module_name, &has_module},
          std::tuple{"debug", &debug_text, &has_debug}}) {
        // Repeats are refused before anything is said about missing or malformed values.
        if (!single_param(req, name, value, present))
            return refuse(s, res, std::string("parameter \"") + name + "\" given more than once");
    }
    if (!has_target)
        return refuse(s, res, "parameter \"target\" is missing");
    if (!has_module)
        return refuse(s, res, "parameter \"module\" is missing");
    target t;
    if (!parse_target(target_text, &t))
        return refuse(s, res,
                      "target " + shown_value(target_text) +
                          " is not A.B.C.D:PORT (dotted IPv4 address, port 1 to 65535)");
    bool debug = false;
    if (has_debug) {
        if (debug_text != "true" && debug_text != "false")
            return refuse(s, res, "debug " + shown_value(debug_text) + " must be true or false");
        debug = debug_text == "true";
    }
    // The module below is a reference into this configuration, so the pointer must live until the
    // answer is written; a reload during the probe does not affect it.
    std::shared_ptr<const config> c = current_config(s);
    auto found = c->modules.find(module_name);
    if (found == c->modules.end())
        return refuse(s, res, "unknown module " + shown_value(module_name));
    const module &m = found->second;

    // The module's timeout, cut to what Prometheus waits less the offset.
    double budget = m.timeout_ms / 1000.0;
    // Rounds to a tenth of a millisecond: 1.23456 s becomes 12346 tenths and shows as 1234.6 ms.
    auto ms = [](double seconds) { return format_value(std::round(seconds * 1e4) / 10) + " ms"; };
    std::string budget_note = "module timeout " + ms(budget);
    if (req.has_header("X-Prometheus-Scrape-Timeout-Seconds")) {
        std::string header = req.get_header_value("X-Prometheus-Scrape-Timeout-Seconds");
        char *end = nullptr;
        double scrape = std::strtod(header.c_str(), &end);
        // The whole header must be one number. Writing !(scrape > 0) also catches NaN, which
        // scrape <= 0 would let through, and the upper bound catches infinity.
        if (header.empty() || end != header.c_str() + header.size() || !(scrape > 0) || scrape > 1e9)
            return refuse(s, res,
                          "X-Prometheus-Scrape-Timeout-Seconds " + shown_value(header) +
                              " is not a number of seconds");
        double cut = scrape - s->opts.timeout_offset;
        // An offset as long as the scrape timeout itself would leave nothing.
        if (cut <= 0)
            cut = scrape;
        // The header can shorten the module's timeout but not extend it. With a scrape timeout of
        // 10 s and an offset of 0.5 s the cut is 9.5 s: a module of 30 s gets 9.5 s, one of 2 s
        // keeps its 2 s.
        if (cut < budget) {
            budget = cut;
            budget_note += ", cut to " + ms(cut) + " (scrape timeout " + header + " s less the offset)";
        }
    }

    // Adding first and testing the previous count makes check and claim one step; a separate read
    // would let two requests take the last slot. With a cap of 2, the third request sees 2 and
    // gives its place back. Each way out from here on has to subtract once. Requests refused above
    // do not take a slot.
    if (s->metrics.in_flight.fetch_add(1) >= static_cast<int64_t>(s->opts.max_in_flight)) {
        s->metrics.in_flight.fetch_sub(1);
        s->metrics.over_capacity.fetch_add(1, std::memory_order_relaxed);
        return answer_text(res, 503,
                           "too many probes in flight (the cap is " + std::to_string(s->opts.max_in_flight) + ")\n");
    }
    probe_outcome outcome;
    std::string trace;
    probe_status status = probe_device(s->pool, t, m, budget, &outcome, debug ? &trace : nullptr);
    s->metrics.in_flight.fetch_sub(1);
    // Counted as over capacity and left out of record_probe, so it does not appear among the probe
    // results.
    if (status == probe_status::no_room) {
        s->metrics.over_capacity.fetch_add(1, std::memory_order_relaxed);
        return answer_text(res, 503,
                           "handles to " + std::to_string(s->opts.max_handles) + " devices are open already\n");
    }
    // A failed probe still gets a normal answer, with olvadi_probe_success 0 and its result code,
    // so that Prometheus stores the failure.
    record_probe(&s->metrics, outcome.result_code, outcome.duration_seconds);
    std::string body = probe_text(m, outcome);
    // The debug answer is sent as plain text because the note and the trace around the samples are
    // not valid exposition format.
    if (debug) {
        res.set_content(budget_note + "\n" + trace + "\nMetrics:\n" + body, "text/plain; charset=utf-8");
        return;
    }
    res.set_content(body, EXPOSITION_CONTENT_TYPE);
}

// Works in one pass over the input, so the & of an entity just written is not escaped again. The
// result fits text and double-quoted attributes; single quotes are left as they are.
std::string html_escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string landing_page(const config &c)
{
    // The link to metrics is relative, so it still works when a proxy serves the exporter under a
    // path of its own.
    std::string page =
        "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>olvadi exporter</title></head>\n"
        "<body>\n<h1>olvadi exporter</h1>\n"
        "<p>Probe a device: <code>/probe?target=A.B.C.D:PORT&amp;module=NAME</code> "
        "(add <code>&amp;debug=true</code> to see the exchanges). "
        "<a href=\"metrics\">The exporter's own metrics</a>.</p>\n"
        "<h2>Modules</h2>\n<ul>\n";
    for (const auto &[name, m] : c.modules)
        page += "<li><code>" + html_escape(name) + "</code>: " + std::to_string(m.points.size()) + " point(s)" +
                (m.timestamp ? ", timestamp" : "") + ", timeout " + std::to_string(m.timeout_ms) + " ms</li>\n";
    page += "</ul>\n<p>Configuration: <code>" + html_escape(c.file) + "</code></p>\n</body>\n</html>\n";
    return page;
}

} // namespace

int main(int argc, char **argv)
{
    exporter_state state;
    std::string error;
    if (!parse_flags(argc, argv, &state.opts, &error)) {
        std::fprintf(stderr, "olvadi_exporter: %s\n%s", error.c_str(), USAGE);
        return EXIT_USAGE;
    }
    // Help and version are answered before the configuration is read, so they work without a valid
    // file.
    if (state.opts.help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (state.opts.version) {
        // OLVADI_VERSION is fixed when the exporter is compiled, while v comes from the library at
        // run time, so the two can differ. The low byte is the second number: 0x0102 prints as
        // 1.2.
        uint32_t v = 0;
        olvadi_version_get(&v);
        std::printf("olvadi_exporter %u.%u, library %u.%u\n", OLVADI_VERSION >> 8, OLVADI_VERSION & 0xFF, v >> 8,
                    v & 0xFF);
        return 0;
    }
    // A bad file ends the process here, unlike in reload, since there is no earlier configuration
    // to keep.
    auto first = std::make_shared<config>();
    if (!load_config(state.opts.config_file, first.get(), &error)) {
        std::fprintf(stderr, "olvadi_exporter: %s\n", error.c_str());
        return 1;
    }
    // The check ends before the pool and the port are touched, so it can run beside a working
    // exporter.
    if (state.opts.config_check) {
        std::printf("%s: %zu module(s), valid\n", state.opts.config_file.c_str(), first->modules.size());
        return 0;
    }
    // No lock is needed yet, as the server and the other threads start further down. The first
    // load counts as a reload.
    state.current = first;
    state.metrics.reloads = 1;

    // The HTTP library writes to sockets without MSG_NOSIGNAL: a scraper
    // that gives up and closes its connection must not end the process.
    signal(SIGPIPE, SIG_IGN);

    // SIGHUP, SIGINT and SIGTERM go to one thread that waits for them; every
    // thread started from here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before the first thread is started: a thread with these signals unblocked could
    // receive one, and its default action would end the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    state.pool = pool_create(state.opts.max_handles);
    httplib::Server server;
    // A probe occupies its worker until the device answers or the time is up. With the default cap
    // this makes 512 + 16 = 528 threads.
    const size_t threads = state.opts.max_in_flight + SPARE_THREADS;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_keep_alive_max_count(1000);
    // A response goes out in two writes (head, body): without this the second
    // waits for the client's delayed acknowledgement, some 40 ms.
    server.set_tcp_nodelay(true);
    server.Get("/probe",
               [&](const httplib::Request &req, httplib::Response &res) { handle_probe(&state, req, res); });
    server.Get("/metrics", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(self_metrics_text(state.metrics, pool_handles_open(state.pool),
                                          current_config(&state)->modules.size()),
                        EXPOSITION_CONTENT_TYPE);
    });
    server.Get("/", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(landing_page(*current_config(&state)), "text/html; charset=utf-8");
    });
    server.Post("/-/reload", [&](const httplib::Request &, httplib::Response &res) {
        std::string why;
        if (reload(&state, &why))
            answer_text(res, 200, "configuration reloaded\n");
        else
            answer_text(res, 500, "reload refused, the previous configuration is kept: " + why + "\n");
    });
    // Without this route a GET would be answered as not found, with no hint that POST is wanted.
    server.Get("/-/reload", [&](const httplib::Request &, httplib::Response &res) {
        answer_text(res, 405, "use POST to reload the configuration\n");
    });
    server.Get("/-/healthy",
               [&](const httplib::Request &, httplib::Response &res) { answer_text(res, 200, "OK\n"); });

    int port = state.opts.listen_port;
    // With port 0 the variable takes the port the system picked, which is the one printed below.
    // Binding comes before the threads start, so a failure can return with nothing to join.
    bool bound = port == 0 ? (port = server.bind_to_any_port(state.opts.listen_host)) > 0
                           : server.bind_to_port(state.opts.listen_host, port);
    if (!bound) {
        std::fprintf(stderr, "olvadi_exporter: cannot listen on %s:%u\n", state.opts.listen_host.c_str(),
                     state.opts.listen_port);
        pool_destroy(state.pool);
        return 1;
    }

    std::mutex stop_lock;
    std::condition_variable stop_signal;
    bool stopping = false;
    // Idle handles are closed by this thread, at most a second late.
    std::thread janitor([&] {
        std::unique_lock<std::mutex> lock(stop_lock);
        // A quarter of the idle timeout, but at most a second: 2 s gives rounds of 0.5 s, the
        // default 300 s gives rounds of 1 s.
        const auto period = std::chrono::duration<double>(std::min(1.0, state.opts.idle_timeout / 4));
        // The wait releases the lock and returns the predicate: false after a full period leads to
        // a sweep, true ends the thread. A stop cuts the wait short.
        while (!stop_signal.wait_for(lock, period, [&] { return stopping; })) {
            size_t closed = pool_close_idle(state.pool, state.opts.idle_timeout);
            (void)closed;
        }
    });
    std::atomic<bool> signal_thread_done{false};
    std::thread signal_thread([&] {
        for (;;) {
            int sig = 0;
            // sigwait takes the blocked signal as an ordinary call, so this thread may lock,
            // allocate and read files, which a signal handler may not.
            if (sigwait(&signals, &sig) != 0)
                continue;
            if (sig == SIGHUP) {
                std::string why;
                // The reason is dropped because reload has already logged it.
                reload(&state, &why);
                continue;
            }
            log_line("stopping on signal " + std::to_string(sig));
            // Set before the stop: main goes on once listening ends and must find the flag true,
            // or it would signal a thread that may have finished.
            signal_thread_done = true;
            server.stop();
            return;
        }
    });

    std::printf("listening on %s:%d\n", state.opts.listen_host.c_str(), port);
    // Stdout is buffered when it is a pipe; without the flush a program waiting for the port would
    // not see the line.
    std::fflush(stdout);
    log_line("configuration " + state.opts.config_file + " loaded: " + std::to_string(first->modules.size()) +
             " module(s)");
    // Blocks until the server is stopped and its workers have finished, so no probe uses the pool
    // after this.
    server.listen_after_bind();

    {
        // Changed under the lock so that the janitor cannot test the flag, miss the notification
        // and sleep through another period.
        std::lock_guard<std::mutex> lock(stop_lock);
        stopping = true;
    }
    stop_signal.notify_all();
    janitor.join();
    // The signal thread is done when the server stopped on a signal; if
    // listening ended otherwise, it is woken with one.
    if (!signal_thread_done)
        pthread_kill(signal_thread.native_handle(), SIGTERM);
    // Both threads are joined before the pool is destroyed, since the janitor sweeps it and the
    // signal thread uses the state and server in this frame.
    signal_thread.join();
    pool_destroy(state.pool);
    return 0;
}
