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
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "config.h"
#include "config_view.h"
#include "exposition.h"
#include "flags.h"
#include "history.h"
#include "log.h"
#include "olvadi.h"
#include "open_files.h"
#include "probe.h"
#include "probe_request.h"
#include "process_metrics.h"
#include "query.h"
#include "self_metrics.h"
#include "target.h"
#include "tls.h"
#include "web_config.h"

namespace {

using namespace exporter;

constexpr int EXIT_USAGE = 64;
// Worker threads beyond the probe cap, so that /metrics, refusals and
// reloads are answered while every probe slot is taken.
constexpr size_t SPARE_THREADS = 16;
// Set when main wakes the signal thread itself, which then logs nothing.
std::atomic<bool> stop_signal_from_main{false};

// Failed probes are logged at info, at most this many a second on average
// and this many at once; the rest at debug only.
constexpr double FAILED_PROBE_LINES_PER_SECOND = 5;
constexpr double FAILED_PROBE_LINES_BURST = 20;

// The web configuration and the TLS context made from it, taken together.
struct web_state {
    web_config web;
    std::shared_ptr<tls_context> tls; // null without TLS
};

struct exporter_state {
    options opts;
    std::mutex config_lock;
    std::shared_ptr<const config> current; // under config_lock
    std::shared_ptr<const web_state> web;  // under config_lock
    tls_switch tls;                        // what each new TLS connection takes
    auth_cache auth;
    device_pool *pool = nullptr;
    self_metrics metrics;
    std::mutex reload_lock; // one reload at a time
    log_limiter failed_probe_lines{FAILED_PROBE_LINES_PER_SECOND, FAILED_PROBE_LINES_BURST};
    std::unique_ptr<probe_history> history; // made once the flags are read
};

// Returns a counted pointer, so a request keeps its configuration alive through a reload. Hold the
// pointer for as long as any reference into the configuration is used.
std::shared_ptr<const config> current_config(exporter_state *s)
{
    std::lock_guard<std::mutex> guard(s->config_lock);
    return s->current;
}

std::shared_ptr<const web_state> current_web(exporter_state *s)
{
    std::lock_guard<std::mutex> guard(s->config_lock);
    return s->web;
}

double seconds_since_epoch()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000000) / 1000;
}

// Both files, all or nothing: the module configuration and, when given, the
// web configuration with its certificates.
bool load_files(const options &o, config *c, std::shared_ptr<web_state> *w, std::string *error)
{
    if (!load_config(o.config_file, c, error))
        return false;
    auto fresh = std::make_shared<web_state>();
    if (!o.web_config_file.empty()) {
        if (!load_web_config(o.web_config_file, &fresh->web, error))
            return false;
        if (fresh->web.tls && !(fresh->tls = tls_context_create(fresh->web, error)))
            return false;
    }
    *w = fresh;
    return true;
}

void note_loaded(exporter_state *s, const config &c, const web_state &w)
{
    s->metrics.last_reload_success_time = seconds_since_epoch();
    log_fields f = {{"file", c.file}, {"modules", std::to_string(c.modules.size())}};
    if (!w.web.file.empty()) {
        f.emplace_back("web_config", w.web.file);
        f.emplace_back("tls", w.web.tls ? "true" : "false");
        f.emplace_back("users", std::to_string(w.web.users.size()));
    }
    log_event(log_level::info, "Configuration loaded", f);
    if (!w.web.users.empty() && !w.web.tls)
        log_event(log_level::warn, "Basic authentication without TLS: passwords cross the network in the clear",
                  {{"web_config", w.web.file}});
}

// Reads the files again; a bad one leaves the running configuration as it is.
bool reload(exporter_state *s, std::string *error)
{
    std::lock_guard<std::mutex> one(s->reload_lock);
    auto fresh = std::make_shared<config>();
    std::shared_ptr<web_state> web;
    bool ok = load_files(s->opts, fresh.get(), &web, error);
    // The listening sockets were made for TLS or for plain HTTP at start.
    if (ok && web->web.tls != current_web(s)->web.tls) {
        *error = s->opts.web_config_file + ": TLS is turned " + (web->web.tls ? "on" : "off") +
                 ", which takes a restart of the exporter";
        ok = false;
    }
    if (!ok) {
        s->metrics.config_errors.fetch_add(1);
        s->metrics.last_reload_ok = 0;
        log_event(log_level::warn, "Reload refused, the previous configuration is kept", {{"err", *error}});
        return false;
    }
    fresh->handle_timeout_ms = kept_handle_timeout_ms(*fresh);
    {
        std::lock_guard<std::mutex> guard(s->config_lock);
        s->current = fresh;
        s->web = web;
    }
    if (web->tls) {
        std::lock_guard<std::mutex> guard(s->tls.lock);
        s->tls.current = web->tls;
    }
    s->metrics.reloads.fetch_add(1);
    s->metrics.last_reload_ok = 1;
    note_loaded(s, *fresh, *web);
    return true;
}

void answer_text(httplib::Response &res, int status, const std::string &body)
{
    res.status = status;
    res.set_content(body, "text/plain; charset=utf-8");
}

void refuse(exporter_state *s, httplib::Response &res, const std::string &why)
{
    // Relaxed order is enough for a plain tally that no other data depends on.
    s->metrics.bad_requests.fetch_add(1, std::memory_order_relaxed);
    answer_text(res, 400, why + "\n");
}

// A failed probe's line: at info within the rate limit (saying how many were
// held back before it), otherwise at debug.
void log_failed_probe(exporter_state *s, const std::string &target_text, const std::string &module_name,
                      const probe_outcome &outcome)
{
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    unsigned long held_back = 0;
    log_level level = log_level::debug;
    if (log_enabled(log_level::info) && s->failed_probe_lines.allow(now, &held_back))
        level = log_level::info;
    if (!log_enabled(level))
        return;
    log_fields f = {{"target", target_text},
                    {"module", module_name},
                    {"code", std::to_string(outcome.result_code)},
                    {"err", olvadi_result_text(outcome.result_code)},
                    {"duration_seconds", format_value(std::round(outcome.duration_seconds * 1e6) / 1e6)}};
    if (held_back)
        f.emplace_back("lines_held_back", std::to_string(held_back));
    log_event(level, "Probe failed", f);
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
    if (outcome.result_code != 0)
        log_failed_probe(s, r.target_text, m.name, outcome);
    if (s->history->limit() != 0)
        s->history->add(
            {seconds_since_epoch(), r.target_text, m.name, outcome.result_code, outcome.duration_seconds});
    std::string body = probe_text(m, outcome);
    if (debug) {
        res.set_content(budget_note + "\n" + resolved_note + trace + "\nMetrics:\n" + body,
                        "text/plain; charset=utf-8");
        return;
    }
    res.set_content(body, EXPOSITION_CONTENT_TYPE);
}

std::string landing_page(const config &c, const probe_history &history)
{
    std::string page =
        "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>olvadi exporter</title></head>\n"
        "<body>\n<h1>olvadi exporter</h1>\n"
        "<p>Probe a device: <code>/probe?target=A.B.C.D:PORT&amp;module=NAME</code> (or a host name for A.B.C.D) "
        "(add <code>&amp;debug=true</code> to see what the probe asked for and got). "
        "<a href=\"metrics\">The exporter's own metrics</a>.</p>\n"
        "<h2>Modules</h2>\n<ul>\n";
    for (const auto &[name, m] : c.modules)
        page += "<li><code>" + html_escape(name) + "</code>: " + std::to_string(m.points.size()) + " point(s)" +
                (m.timestamp ? ", timestamp" : "") + ", timeout " + std::to_string(m.timeout_ms) + " ms</li>\n";
    page += "</ul>\n<p>Configuration: <code>" + html_escape(c.file) +
            "</code> (<a href=\"config\">as loaded</a>)</p>\n";
    if (history.limit() != 0)
        page += "<h2>Recent probes</h2>\n" + history_html(history.recent());
    page += "</body>\n</html>\n";
    return page;
}

// The answer to a request that lacks a user's right password, when the web
// configuration names users.
httplib::Server::HandlerResponse check_user(exporter_state *s, const httplib::Request &req, httplib::Response &res)
{
    std::shared_ptr<const web_state> w = current_web(s);
    if (w->web.users.empty())
        return httplib::Server::HandlerResponse::Unhandled;
    std::string user;
    if (basic_auth_check(w->web.users, req.get_header_value("Authorization"), &s->auth, &user))
        return httplib::Server::HandlerResponse::Unhandled;
    log_event(log_level::debug, "Request refused: no user with that password",
              {{"user", user}, {"remote", req.remote_addr}, {"path", req.path}});
    res.set_header("WWW-Authenticate", "Basic realm=\"olvadi_exporter\", charset=\"UTF-8\"");
    answer_text(res, 401, "Unauthorized\n");
    return httplib::Server::HandlerResponse::Handled;
}

void add_routes(httplib::Server &server, exporter_state &state)
{
    const size_t threads = state.opts.max_in_flight + SPARE_THREADS;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_keep_alive_max_count(1000);
    // A response goes out in two writes (head, body): without this the second
    // waits for the client's delayed acknowledgement, some 40 ms.
    server.set_tcp_nodelay(true);
    server.set_pre_routing_handler(
        [&](const httplib::Request &req, httplib::Response &res) { return check_user(&state, req, res); });
    server.Get("/probe",
               [&](const httplib::Request &req, httplib::Response &res) { handle_probe(&state, req, res); });
    server.Get("/metrics", [&](const httplib::Request &, httplib::Response &res) {
        std::string text = self_metrics_text(state.metrics, pool_handles_open(state.pool),
                                             current_config(&state)->modules.size());
        write_build_info(&text);
        write_process_metrics(&text);
        res.set_content(text, EXPOSITION_CONTENT_TYPE);
    });
    server.Get("/", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(landing_page(*current_config(&state), *state.history), "text/html; charset=utf-8");
    });
    server.Get("/config", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(config_yaml(*current_config(&state)), "text/plain; charset=utf-8");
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
    // Ready once listening: the configuration was loaded before the ports
    // were opened.
    server.Get("/-/ready", [&](const httplib::Request &, httplib::Response &res) { answer_text(res, 200, "OK\n"); });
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
    uint32_t library_version = 0;
    olvadi_version_get(&library_version);
    auto version_text = [](uint32_t v) { return std::to_string(v >> 8) + "." + std::to_string(v & 0xFF); };
    if (state.opts.version) {
        std::printf("olvadi_exporter %s, library %s\n", version_text(OLVADI_VERSION).c_str(),
                    version_text(library_version).c_str());
        return 0;
    }
    log_setup(state.opts.log_level_used, state.opts.log_format_used);
    auto first = std::make_shared<config>();
    std::shared_ptr<web_state> first_web;
    if (!load_files(state.opts, first.get(), &first_web, &error)) {
        if (state.opts.config_check)
            std::fprintf(stderr, "olvadi_exporter: %s\n", error.c_str());
        else
            log_event(log_level::error, "Configuration refused, not starting", {{"err", error}});
        return 1;
    }
    if (state.opts.config_check) {
        std::printf("%s: %zu module(s), valid\n", state.opts.config_file.c_str(), first->modules.size());
        if (!state.opts.web_config_file.empty())
            std::printf("%s: %s, %zu user(s), valid\n", state.opts.web_config_file.c_str(),
                        first_web->web.tls ? "TLS" : "no TLS", first_web->web.users.size());
        return 0;
    }
    first->handle_timeout_ms = kept_handle_timeout_ms(*first);
    state.history = std::make_unique<probe_history>(state.opts.history_limit);
    state.current = first;
    state.web = first_web;
    state.tls.current = first_web->tls;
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
    std::string files_error;
    const bool files_raised = raise_open_file_limit(&files, &files_error);
    // Each listening address has its own HTTP threads.
    const std::string short_of_files = open_file_limit_warning(state.opts.max_handles,
                                                               threads * state.opts.listen.size(), files.soft);

    state.pool = pool_create(state.opts.max_handles);
    // One server per listening address, each with its own threads; all of
    // them serve the same state.
    std::vector<std::unique_ptr<httplib::Server>> servers;
    std::vector<std::string> addresses;
    for (const listen_address &a : state.opts.listen) {
        std::unique_ptr<httplib::Server> server;
        if (first_web->web.tls)
            server = std::make_unique<httplib::SSLServer>(
                [&](SSL_CTX &ctx) { return tls_setup_server(&ctx, &state.tls); });
        else
            server = std::make_unique<httplib::Server>();
        add_routes(*server, state);
        int port = a.port;
        bool bound = server->is_valid() &&
                     (port == 0 ? (port = server->bind_to_any_port(a.host)) > 0 : server->bind_to_port(a.host, port));
        if (!bound) {
            log_event(log_level::error, "Cannot listen", {{"address", listen_address_text(a.host, a.port)}});
            pool_destroy(state.pool);
            return 1;
        }
        addresses.push_back(listen_address_text(a.host, port));
        servers.push_back(std::move(server));
    }
    auto stop_servers = [&] {
        for (auto &server : servers)
            server->stop();
    };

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
            if (sig != SIGTERM || !stop_signal_from_main.load())
                log_event(log_level::info, "Stopping", {{"signal", std::to_string(sig)}});
            signal_thread_done = true;
            stop_servers();
            return;
        }
    });

    for (const std::string &a : addresses)
        std::printf("listening on %s\n", a.c_str());
    std::fflush(stdout);
    std::string listen_list;
    for (const std::string &a : addresses)
        listen_list += (listen_list.empty() ? "" : ",") + a;
    log_fields start = {{"version", version_text(OLVADI_VERSION)},
                        {"library", version_text(library_version)},
                        {"listen", listen_list},
                        {"tls", first_web->web.tls ? "true" : "false"},
                        {"config", state.opts.config_file}};
    if (!state.opts.web_config_file.empty())
        start.emplace_back("web_config", state.opts.web_config_file);
    log_event(log_level::info, "Starting olvadi_exporter", start);
    note_loaded(&state, *first, *first_web);
    // After the start line, which a reader of the log looks for first.
    if (!files_raised)
        log_event(log_level::warn, "The open-file limit was not raised", {{"err", files_error}});
    if (!short_of_files.empty())
        log_event(log_level::warn, "The open-file limit is too low for --handle.max", {{"err", short_of_files}});

    // Every server but the first listens on a thread of its own.
    std::vector<std::thread> listeners;
    for (size_t i = 1; i < servers.size(); ++i)
        listeners.emplace_back([&, i] {
            servers[i]->listen_after_bind();
            stop_servers();
        });
    servers[0]->listen_after_bind();
    stop_servers();
    for (std::thread &t : listeners)
        t.join();

    {
        std::lock_guard<std::mutex> lock(stop_lock);
        stopping = true;
    }
    stop_signal.notify_all();
    janitor.join();
    // The signal thread is done when the server stopped on a signal; if
    // listening ended otherwise, it is woken with one.
    if (!signal_thread_done) {
        stop_signal_from_main = true;
        pthread_kill(signal_thread.native_handle(), SIGTERM);
    }
    signal_thread.join();
    pool_destroy(state.pool);
    return 0;
}
