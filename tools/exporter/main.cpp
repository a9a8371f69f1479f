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
#include <vector>

#include "config.h"
#include "exposition.h"
#include "flags.h"
#include "olvadi.h"
#include "open_files.h"
#include "probe.h"
#include "probe_request.h"
#include "query.h"
#include "self_metrics.h"
#include "target.h"

namespace {

using namespace exporter;

constexpr int EXIT_USAGE = 64;
// Worker threads beyond the probe cap, so that /metrics, refusals and
// reloads are answered while every probe slot is taken.
constexpr size_t SPARE_THREADS = 16;

struct exporter_state {
    options opts;
    std::mutex config_lock;
    std::shared_ptr<const config> current; // under config_lock
    device_pool *pool = nullptr;
    self_metrics metrics;
    std::mutex reload_lock; // one reload at a time
};

std::shared_ptr<const config> current_config(exporter_state *s)
{
    std::lock_guard<std::mutex> guard(s->config_lock);
    return s->current;
}

void log_line(const std::string &line)
{
    std::fprintf(stderr, "olvadi_exporter: %s\n", line.c_str());
    std::fflush(stderr);
}

// Reads the file again; a bad one leaves the running configuration as it is.
bool reload(exporter_state *s, std::string *error)
{
    std::lock_guard<std::mutex> one(s->reload_lock);
    auto fresh = std::make_shared<config>();
    if (!load_config(s->opts.config_file, fresh.get(), error)) {
        s->metrics.config_errors.fetch_add(1);
        s->metrics.last_reload_ok = 0;
        log_line("reload refused, the previous configuration is kept: " + *error);
        return false;
    }
    fresh->handle_timeout_ms = kept_handle_timeout_ms(*fresh);
    {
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

void refuse(exporter_state *s, httplib::Response &res, const std::string &why)
{
    s->metrics.bad_requests.fetch_add(1, std::memory_order_relaxed);
    answer_text(res, 400, why + "\n");
}

void handle_probe(exporter_state *s, const httplib::Request &req, httplib::Response &res)
{
    std::vector<std::string> scrape_timeouts;
    for (size_t i = 0, n = req.get_header_value_count(SCRAPE_TIMEOUT_HEADER); i < n; ++i)
        scrape_timeouts.push_back(req.get_header_value(SCRAPE_TIMEOUT_HEADER, i));
    std::shared_ptr<const config> c = current_config(s);
    probe_request r;
    std::string why;
    if (!read_probe_request(query_of(req.target), scrape_timeouts, *c, s->opts.timeout_offset, &r, &why))
        return refuse(s, res, why);
    const module &m = *r.m;
    const bool debug = r.debug;
    const double budget = r.budget_seconds;
    const std::string &budget_note = r.budget_note;
    target t{r.target.host, r.target.port};
    std::string resolved_note;
    if (!r.target.is_address) {
        if (!resolve_ipv4(r.target.host, &t.address, &why))
            return refuse(s, res,
                          "target host name " + shown_value(r.target.host) + " has no IPv4 address (" + why +
                              "); nothing sent");
        resolved_note = r.target.host + " is " + t.address + "\n";
    }

    if (s->metrics.in_flight.fetch_add(1) >= static_cast<int64_t>(s->opts.max_in_flight)) {
        s->metrics.in_flight.fetch_sub(1);
        s->metrics.over_capacity.fetch_add(1, std::memory_order_relaxed);
        return answer_text(res, 503,
                           "too many probes in flight (the cap is " + std::to_string(s->opts.max_in_flight) + ")\n");
    }
    probe_outcome outcome;
    std::string trace;
    probe_status status = probe_device(s->pool, t, m, budget, c->handle_timeout_ms, &outcome,
                                       debug ? &trace : nullptr);
    s->metrics.in_flight.fetch_sub(1);
    if (status == probe_status::no_room) {
        s->metrics.over_capacity.fetch_add(1, std::memory_order_relaxed);
        return answer_text(res, 503,
                           "handles to " + std::to_string(s->opts.max_handles) + " devices are open already\n");
    }
    record_probe(&s->metrics, outcome.result_code, outcome.duration_seconds);
    std::string body = probe_text(m, outcome);
    if (debug) {
        res.set_content(budget_note + "\n" + resolved_note + trace + "\nMetrics:\n" + body,
                        "text/plain; charset=utf-8");
        return;
    }
    res.set_content(body, EXPOSITION_CONTENT_TYPE);
}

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
    if (state.opts.help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (state.opts.version) {
        uint32_t v = 0;
        olvadi_version_get(&v);
        std::printf("olvadi_exporter %u.%u, library %u.%u\n", OLVADI_VERSION >> 8, OLVADI_VERSION & 0xFF, v >> 8,
                    v & 0xFF);
        return 0;
    }
    auto first = std::make_shared<config>();
    if (!load_config(state.opts.config_file, first.get(), &error)) {
        std::fprintf(stderr, "olvadi_exporter: %s\n", error.c_str());
        return 1;
    }
    if (state.opts.config_check) {
        std::printf("%s: %zu module(s), valid\n", state.opts.config_file.c_str(), first->modules.size());
        return 0;
    }
    first->handle_timeout_ms = kept_handle_timeout_ms(*first);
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
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const size_t threads = state.opts.max_in_flight + SPARE_THREADS;
    // Two descriptors a handle: the soft limit (1,024 under systemd) would
    // stop new devices at about 500.
    open_file_limit files;
    if (!raise_open_file_limit(&files, &error))
        log_line(error);
    std::string short_of_files = open_file_limit_warning(state.opts.max_handles, threads, files.soft);
    if (!short_of_files.empty())
        log_line("warning: " + short_of_files);

    state.pool = pool_create(state.opts.max_handles);
    httplib::Server server;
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
    // With a content reader, so that a POST without a body (curl -X POST,
    // no Content-Length) reaches the handler, which the HTTP library would
    // otherwise answer with 400. A body, if any, is read and ignored.
    server.Post("/-/reload",
                [&](const httplib::Request &, httplib::Response &res, const httplib::ContentReader &body) {
                    body([](const char *, size_t) { return true; });
                    std::string why;
                    if (reload(&state, &why))
                        answer_text(res, 200, "configuration reloaded\n");
                    else
                        answer_text(res, 500, "reload refused, the previous configuration is kept: " + why + "\n");
                });
    server.Get("/-/reload", [&](const httplib::Request &, httplib::Response &res) {
        answer_text(res, 405, "use POST to reload the configuration\n");
    });
    server.Get("/-/healthy",
               [&](const httplib::Request &, httplib::Response &res) { answer_text(res, 200, "OK\n"); });

    int port = state.opts.listen_port;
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
        const auto period = std::chrono::duration<double>(std::min(1.0, state.opts.idle_timeout / 4));
        while (!stop_signal.wait_for(lock, period, [&] { return stopping; })) {
            size_t closed = pool_close_idle(state.pool, state.opts.idle_timeout);
            (void)closed;
        }
    });
    std::atomic<bool> signal_thread_done{false};
    std::thread signal_thread([&] {
        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0)
                continue;
            if (sig == SIGHUP) {
                std::string why;
                reload(&state, &why);
                continue;
            }
            log_line("stopping on signal " + std::to_string(sig));
            signal_thread_done = true;
            server.stop();
            return;
        }
    });

    std::printf("listening on %s:%d\n", state.opts.listen_host.c_str(), port);
    std::fflush(stdout);
    log_line("configuration " + state.opts.config_file + " loaded: " + std::to_string(first->modules.size()) +
             " module(s)");
    server.listen_after_bind();

    {
        std::lock_guard<std::mutex> lock(stop_lock);
        stopping = true;
    }
    stop_signal.notify_all();
    janitor.join();
    // The signal thread is done when the server stopped on a signal; if
    // listening ended otherwise, it is woken with one.
    if (!signal_thread_done)
        pthread_kill(signal_thread.native_handle(), SIGTERM);
    signal_thread.join();
    pool_destroy(state.pool);
    return 0;
}
