/* The native half of olvadi.AsyncDevice: a work queue in the shape of
 * libuv's. Plain threads of this library take a device's calls from its
 * queue, block in the olvadi library's calls with no Python state at all, and
 * put each finished call into the completion port of the event loop that
 * awaits it; the port wakes its loop once for however many calls finished
 * since the loop last looked (an eventfd the loop watches, or a waiter thread
 * blocked in olvadi_async_port_wait, with the GIL released, for loops that
 * cannot watch a descriptor).
 *
 * A "lane" is one device: its handle and its queue. A lane is run by at most
 * one thread at a time and its calls in the order they were queued, which is
 * the library's rule of one thread at a time per handle. Threads are shared:
 * a thread takes the next ready lane, makes one call, and puts the lane back
 * at the end of the ready list when it has more, so with a thread limit a busy
 * lane does not starve the others. A thread with nothing to do for
 * OLVADI_ASYNC_IDLE_MS ends.
 *
 * The library's functions are handed over by the caller (the addresses of the
 * ones Python loaded), so this library links nothing but the C runtime and
 * the threads of the system.
 *
 * Every function here returns at once except olvadi_async_port_wait; Python
 * calls them with the GIL held (ctypes.PyDLL), and port_wait with it released
 * (ctypes.CDLL). */
#include "olvadi_async.h"

#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#define OA_EXPORT __declspec(dllexport)
typedef SRWLOCK oa_mutex;
typedef CONDITION_VARIABLE oa_cond;
#else
#include <errno.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
/* The wheel promises glibc 2.17: pthread_create of that glibc (in
 * libpthread.so.0 there, which the link names), not 2.34's. */
#if defined(__x86_64__) && defined(__GLIBC__)
__asm__(".symver pthread_create,pthread_create@GLIBC_2.2.5");
#endif
#define OA_EXPORT __attribute__((visibility("default")))
typedef pthread_mutex_t oa_mutex;
typedef pthread_cond_t oa_cond;
#endif

/* ---- The few primitives of each system. */

#if defined(_WIN32)
static void mutex_init(oa_mutex *m)
{
    InitializeSRWLock(m);
}
static void mutex_lock(oa_mutex *m)
{
    AcquireSRWLockExclusive(m);
}
static void mutex_unlock(oa_mutex *m)
{
    ReleaseSRWLockExclusive(m);
}
static void mutex_destroy(oa_mutex *m)
{
    (void)m;
}
static void cond_init(oa_cond *c)
{
    InitializeConditionVariable(c);
}
static void cond_signal(oa_cond *c)
{
    WakeConditionVariable(c);
}
static void cond_broadcast(oa_cond *c)
{
    WakeAllConditionVariable(c);
}
static void cond_destroy(oa_cond *c)
{
    (void)c;
}
/* Waits at most ms milliseconds (negative: without limit); 0 when woken
 * (or spuriously), 1 at the end of the time. */
static int cond_wait(oa_cond *c, oa_mutex *m, long ms)
{
    if (SleepConditionVariableSRW(c, m, ms < 0 ? INFINITE : (DWORD)ms, 0))
        return 0;
    return GetLastError() == ERROR_TIMEOUT ? 1 : 0;
}
#else
static void mutex_init(oa_mutex *m)
{
    pthread_mutex_init(m, NULL);
}
static void mutex_lock(oa_mutex *m)
{
    pthread_mutex_lock(m);
}
static void mutex_unlock(oa_mutex *m)
{
    pthread_mutex_unlock(m);
}
static void mutex_destroy(oa_mutex *m)
{
    pthread_mutex_destroy(m);
}
/* The system clock: a jump of it only changes when an idle thread ends
 * (pthread_condattr_setclock would need glibc 2.34 here). */
static void cond_init(oa_cond *c)
{
    pthread_cond_init(c, NULL);
}
static void cond_signal(oa_cond *c)
{
    pthread_cond_signal(c);
}
static void cond_broadcast(oa_cond *c)
{
    pthread_cond_broadcast(c);
}
static void cond_destroy(oa_cond *c)
{
    pthread_cond_destroy(c);
}
static int cond_wait(oa_cond *c, oa_mutex *m, long ms)
{
    if (ms < 0) {
        pthread_cond_wait(c, m);
        return 0;
    }
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += (ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(c, m, &at) == ETIMEDOUT ? 1 : 0;
}
#endif

/* ---- State. */

typedef struct oa_port oa_port;
typedef struct oa_lane oa_lane;
typedef struct oa_job oa_job;

struct oa_job {
    oa_job *next;
    oa_lane *lane;
    oa_port *port;
    uint64_t ticket;
    int32_t kind;
    int32_t code;
    void *items;
    uint16_t count;
    uint8_t ack;
    uint32_t first, second;
};

struct oa_lane {
    oa_lane *next_ready;
    oa_job *head, *tail; /* queued, not begun */
    void *handle;        /* NULL once destroyed */
    int refs;            /* the caller's one, and one per queued or running job */
    int scheduled;       /* in the ready list, or being run by a thread */
};

struct oa_port {
    oa_mutex lock;
    oa_cond woken;
    oa_job *head, *tail; /* finished, not taken */
    int refs;            /* the caller's one, and one per job not yet taken */
    int signalled;       /* a wake-up is out since the last take */
    int delivered;       /* port_wait has reported that wake-up */
    int closed;
    int fd; /* eventfd, or -1 */
};

typedef int32_t (*values_fn)(void *, void *, uint16_t);
typedef int32_t (*values_set_fn)(void *, void *, uint16_t, uint8_t);
typedef int32_t (*timestamp_fn)(void *, uint32_t *, uint32_t *);
typedef int32_t (*destroy_fn)(void *);

/* The one pool. Lock order: pool, then a port. */
static struct {
    int ready_made;
    oa_mutex lock;
    oa_cond work;
    oa_lane *ready_head, *ready_tail;
    int ready_count;
    int live;     /* threads */
    int starting; /* started, not yet looking for work */
    int idle;     /* threads waiting for work */
    int claimed;  /* idle threads woken for a lane, not yet awake */
    int limit;    /* 0: none */
    long idle_ms;
    int fail_starts; /* fault hook: the next N thread starts fail */
    values_fn values_get;
    values_set_fn values_set;
    timestamp_fn timestamp_get;
    destroy_fn destroy;
} pool;

/* The pool's lock and condition are made by the first olvadi_async_init,
 * which the caller makes before anything else, on one thread. */
static void pool_ready(void)
{
    if (!pool.ready_made) {
        mutex_init(&pool.lock);
        cond_init(&pool.work);
        pool.ready_made = 1;
    }
}

OA_EXPORT int32_t olvadi_async_init(void *values_get, void *values_set, void *timestamp_get, void *destroy,
                                    int32_t thread_limit, int32_t idle_ms)
{
    if (!values_get || !values_set || !timestamp_get || !destroy || thread_limit < 0 || idle_ms < 0)
        return -1;
    pool_ready();
    mutex_lock(&pool.lock);
    pool.values_get = (values_fn)values_get;
    pool.values_set = (values_set_fn)values_set;
    pool.timestamp_get = (timestamp_fn)timestamp_get;
    pool.destroy = (destroy_fn)destroy;
    pool.limit = thread_limit;
    pool.idle_ms = idle_ms;
    cond_broadcast(&pool.work); /* idle threads wait again, for the new time */
    mutex_unlock(&pool.lock);
    return 0;
}

OA_EXPORT void olvadi_async_fail_thread_starts(int32_t count)
{
    mutex_lock(&pool.lock);
    pool.fail_starts = count;
    mutex_unlock(&pool.lock);
}

OA_EXPORT int32_t olvadi_async_threads(void)
{
    mutex_lock(&pool.lock);
    int live = pool.live;
    mutex_unlock(&pool.lock);
    return live;
}

/* ---- Ports. */

OA_EXPORT oa_port *olvadi_async_port_create(int32_t with_fd)
{
    oa_port *port = calloc(1, sizeof *port);
    if (!port)
        return NULL;
    port->fd = -1;
#if !defined(_WIN32)
    if (with_fd) {
        port->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (port->fd < 0) {
            free(port);
            return NULL;
        }
    }
#else
    if (with_fd) {
        free(port);
        return NULL;
    }
#endif
    mutex_init(&port->lock);
    cond_init(&port->woken);
    port->refs = 1;
    return port;
}

OA_EXPORT int32_t olvadi_async_port_fd(const oa_port *port)
{
    return port->fd;
}

static void port_free(oa_port *port)
{
#if !defined(_WIN32)
    if (port->fd >= 0)
        close(port->fd);
#endif
    cond_destroy(&port->woken);
    mutex_destroy(&port->lock);
    free(port);
}

/* With the port's lock held; whether the last reference went. */
static int port_unref_locked(oa_port *port)
{
    return --port->refs == 0;
}

/* A finished job joins the port; the first one since the last take wakes the
 * loop, the others ride along. The eventfd is written after the lock is let
 * go, so that the loop's take never waits for a system call: a take that
 * comes in between finds the job already, and the late write then wakes the
 * loop once for nothing. After this the job belongs to the port (and is freed
 * by a take): the caller touches it no more. */
static void port_complete(oa_job *job)
{
    oa_port *port = job->port;
    mutex_lock(&port->lock);
    job->next = NULL;
    if (port->tail)
        port->tail->next = job;
    else
        port->head = job;
    port->tail = job;
    int wake = !port->signalled;
    port->signalled = 1;
#if !defined(_WIN32)
    /* The port stays while it expects this job's ticket: it is freed only
     * when the last reference goes, and a take drops this job's reference
     * only after the lock below; hold one for the write. */
    int fd = wake ? port->fd : -1;
    if (fd >= 0)
        ++port->refs;
#endif
    if (wake)
        cond_signal(&port->woken);
    mutex_unlock(&port->lock);
#if !defined(_WIN32)
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t written;
        do
            written = write(fd, &one, sizeof one);
        while (written < 0 && errno == EINTR);
        mutex_lock(&port->lock);
        int last = port_unref_locked(port);
        mutex_unlock(&port->lock);
        if (last)
            port_free(port);
    }
#endif
}

/* Up to cap finished calls: their tickets, result codes and (timestamps)
 * words, oldest first; their count. Clears the wake-up once it has taken
 * everything, so the next finished call wakes the loop again. */
OA_EXPORT int32_t olvadi_async_port_take(oa_port *port, uint64_t *tickets, int32_t *codes, uint32_t *words,
                                         int32_t cap)
{
    int32_t n = 0;
    oa_job *taken = NULL;
    mutex_lock(&port->lock);
    while (port->head && n < cap) {
        oa_job *job = port->head;
        port->head = job->next;
        if (!port->head)
            port->tail = NULL;
        tickets[n] = job->ticket;
        codes[n] = job->code;
        words[2 * n] = job->first;
        words[2 * n + 1] = job->second;
        ++n;
        job->next = taken;
        taken = job;
        --port->refs; /* the caller holds one, so never the last here */
    }
    if (!port->head) {
        port->signalled = 0;
        port->delivered = 0;
#if !defined(_WIN32)
        if (port->fd >= 0) {
            uint64_t count;
            while (read(port->fd, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
#endif
    }
    mutex_unlock(&port->lock);
    while (taken) {
        oa_job *next = taken->next;
        free(taken);
        taken = next;
    }
    return n;
}

/* For a loop that cannot watch a descriptor: blocks (GIL released) until the
 * port has a wake-up that nobody was told of yet, at most ms milliseconds
 * (negative: without limit). 1: the loop should take; 0: the time ran out;
 * -1: the port was closed. One 1 per wake-up: finished calls that arrive
 * before the loop takes ride along without another. */
OA_EXPORT int32_t olvadi_async_port_wait(oa_port *port, int32_t ms)
{
    int32_t result;
    mutex_lock(&port->lock);
    for (;;) {
        if (port->closed) {
            result = -1;
            break;
        }
        if (port->signalled && !port->delivered) {
            port->delivered = 1;
            result = 1;
            break;
        }
        if (cond_wait(&port->woken, &port->lock, ms) && ms >= 0) {
            result = 0;
            if (port->closed)
                result = -1;
            else if (port->signalled && !port->delivered) {
                port->delivered = 1;
                result = 1;
            }
            break;
        }
    }
    mutex_unlock(&port->lock);
    return result;
}

/* The caller lets go of its port: a waiter returns -1, and the port is freed
 * once the calls it still expects have finished (their results dropped). */
OA_EXPORT void olvadi_async_port_close(oa_port *port)
{
    mutex_lock(&port->lock);
    port->closed = 1;
    cond_broadcast(&port->woken);
    /* What finished and was not taken is dropped now. */
    oa_job *job = port->head;
    port->head = port->tail = NULL;
    int last = 0;
    while (job) {
        oa_job *next = job->next;
        last = port_unref_locked(port);
        free(job);
        job = next;
    }
    last = port_unref_locked(port);
    mutex_unlock(&port->lock);
    if (last)
        port_free(port);
}

/* ---- Lanes. */

OA_EXPORT oa_lane *olvadi_async_lane_create(void *handle)
{
    if (!handle)
        return NULL;
    oa_lane *lane = calloc(1, sizeof *lane);
    if (!lane)
        return NULL;
    lane->handle = handle;
    lane->refs = 1;
    return lane;
}

/* Destroys a handle for good: a failed destroy has closed the socket already,
 * and a second one frees the handle. */
static void handle_release(void *handle)
{
    if (pool.destroy(handle))
        pool.destroy(handle);
}

/* With the pool's lock held; the handle to release, if this was the last
 * reference to a lane whose handle is still there. */
static void *lane_unref_locked(oa_lane *lane)
{
    if (--lane->refs)
        return NULL;
    void *handle = lane->handle;
    free(lane);
    return handle;
}

/* The caller lets go of its lane: its handle is destroyed after its last call
 * (or now, if none is queued or under way). */
OA_EXPORT void olvadi_async_lane_release(oa_lane *lane)
{
    mutex_lock(&pool.lock);
    void *handle = lane_unref_locked(lane);
    mutex_unlock(&pool.lock);
    if (handle)
        handle_release(handle);
}

/* ---- The threads. */

static void make_call(oa_job *job, void *handle)
{
    switch (job->kind) {
    case OLVADI_ASYNC_READ:
        job->code = handle ? pool.values_get(handle, job->items, job->count) : 2;
        break;
    case OLVADI_ASYNC_WRITE:
        job->code = handle ? pool.values_set(handle, job->items, job->count, job->ack) : 2;
        break;
    case OLVADI_ASYNC_TIMESTAMP:
        job->code = handle ? pool.timestamp_get(handle, &job->first, &job->second) : 2;
        break;
    case OLVADI_ASYNC_CLOSE:
        job->code = handle ? pool.destroy(handle) : 0;
        break;
    case OLVADI_ASYNC_NOTHING:
        job->code = 0;
        break;
    default:
        job->code = 1;
    }
}

static void ready_push(oa_lane *lane)
{
    lane->next_ready = NULL;
    if (pool.ready_tail)
        pool.ready_tail->next_ready = lane;
    else
        pool.ready_head = lane;
    pool.ready_tail = lane;
    ++pool.ready_count;
}

static oa_lane *ready_pop(void)
{
    oa_lane *lane = pool.ready_head;
    if (lane) {
        pool.ready_head = lane->next_ready;
        if (!pool.ready_head)
            pool.ready_tail = NULL;
        --pool.ready_count;
    }
    return lane;
}

/* With the pool's lock held: the job taken off its lane, finished with
 * code; the lane's reference is dropped by the caller. */
static void job_fail_locked(oa_job *job, int32_t code)
{
    job->code = code;
    port_complete(job);
}

static void run(void)
{
    mutex_lock(&pool.lock);
    --pool.starting;
    for (;;) {
        oa_lane *lane = ready_pop();
        if (!lane) {
            ++pool.idle;
            int timed_out = cond_wait(&pool.work, &pool.lock, pool.idle_ms);
            --pool.idle;
            if (pool.claimed > 0)
                --pool.claimed;
            if (timed_out && !pool.ready_head)
                break;
            continue;
        }
        oa_job *job = lane->head;
        if (!job) { /* every call it had was withdrawn */
            lane->scheduled = 0;
            void *last = lane_unref_locked(lane);
            if (last) {
                mutex_unlock(&pool.lock);
                handle_release(last);
                mutex_lock(&pool.lock);
            }
            continue;
        }
        lane->head = job->next;
        if (!lane->head)
            lane->tail = NULL;
        void *handle = lane->handle;
        mutex_unlock(&pool.lock);

        make_call(job, handle);
        int closed = job->kind == OLVADI_ASYNC_CLOSE && job->code == 0;
        port_complete(job); /* outside the pool's lock: submits go on meanwhile */

        mutex_lock(&pool.lock);
        if (closed)
            lane->handle = NULL;
        lane_unref_locked(lane); /* the job's; the schedule still holds one */
        if (lane->head) {
            ready_push(lane); /* behind the lanes that waited meanwhile */
            continue;
        }
        lane->scheduled = 0;
        void *last = lane_unref_locked(lane);
        if (last) {
            mutex_unlock(&pool.lock);
            handle_release(last);
            mutex_lock(&pool.lock);
        }
    }
    --pool.live;
    mutex_unlock(&pool.lock);
}

#if defined(_WIN32)
static DWORD WINAPI thread_main(LPVOID unused)
{
    (void)unused;
    run();
    return 0;
}
static int thread_start(void)
{
    HANDLE thread = CreateThread(NULL, 0, thread_main, NULL, 0, NULL);
    if (!thread)
        return -1;
    CloseHandle(thread);
    return 0;
}
#else
static void *thread_main(void *unused)
{
    (void)unused;
    run();
    return NULL;
}
static int thread_start(void)
{
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr))
        return -1;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int failed = pthread_create(&thread, &attr, thread_main, NULL);
    pthread_attr_destroy(&attr);
    return failed ? -1 : 0;
}
#endif

/* With the pool's lock held: wakes an idle thread, or starts one, for every
 * ready lane that no woken or starting thread is on its way to yet (a busy
 * thread may take it first: then a woken one finds nothing and waits again), within the limit. When no
 * thread runs at all and none can start, the ready lanes' calls fail with
 * OLVADI_ASYNC_NO_THREAD rather than wait for a thread that will never come. */
static void threads_for_ready_locked(void)
{
    while (pool.claimed + pool.starting < pool.ready_count) {
        if (pool.idle > pool.claimed) {
            ++pool.claimed;
            cond_signal(&pool.work);
            continue;
        }
        if (pool.limit != 0 && pool.live >= pool.limit)
            break; /* the lane waits for a thread to finish a call */
        int failed;
        if (pool.fail_starts > 0) {
            --pool.fail_starts;
            failed = 1;
        } else
            failed = thread_start();
        if (failed)
            break;
        ++pool.live;
        ++pool.starting;
    }
    if (pool.live > 0)
        return;
    oa_lane *lane;
    while ((lane = ready_pop()) != NULL) {
        while (lane->head) {
            oa_job *job = lane->head;
            lane->head = job->next;
            job_fail_locked(job, OLVADI_ASYNC_NO_THREAD);
            lane_unref_locked(lane); /* the caller and the schedule still hold theirs */
        }
        lane->tail = NULL;
        lane->scheduled = 0;
        void *last = lane_unref_locked(lane);
        (void)last; /* the caller holds one: never the last */
    }
}

/* Queues one call on its lane, to finish into port under ticket. items (and
 * the buffers they point to) must stay until the port gives the ticket back.
 * 0, or -1 for no memory. */
OA_EXPORT int32_t olvadi_async_submit(oa_lane *lane, oa_port *port, uint64_t ticket, int32_t kind, void *items,
                                      uint16_t count, uint8_t ack)
{
    oa_job *job = calloc(1, sizeof *job);
    if (!job)
        return -1;
    job->lane = lane;
    job->port = port;
    job->ticket = ticket;
    job->kind = kind;
    job->items = items;
    job->count = count;
    job->ack = ack;
    mutex_lock(&port->lock);
    ++port->refs;
    mutex_unlock(&port->lock);

    mutex_lock(&pool.lock);
    ++lane->refs;
    if (lane->tail)
        lane->tail->next = job;
    else
        lane->head = job;
    lane->tail = job;
    if (!lane->scheduled) {
        lane->scheduled = 1;
        ++lane->refs; /* the schedule's */
        ready_push(lane);
        threads_for_ready_locked();
    }
    mutex_unlock(&pool.lock);
    return 0;
}

/* Withdraws a call that has not begun: 1 when it was still queued (it is
 * gone, nothing was sent, and its ticket never comes back), 0 when it has
 * begun or finished (its ticket comes back as usual). */
OA_EXPORT int32_t olvadi_async_withdraw(oa_lane *lane, uint64_t ticket)
{
    oa_job *found = NULL;
    mutex_lock(&pool.lock);
    oa_job *before = NULL;
    for (oa_job *job = lane->head; job; before = job, job = job->next) {
        if (job->ticket == ticket) {
            if (before)
                before->next = job->next;
            else
                lane->head = job->next;
            if (lane->tail == job)
                lane->tail = before;
            found = job;
            break;
        }
    }
    if (found) {
        /* A lane left empty stays in the ready list; the thread that takes it
         * finds nothing queued and lets it go. */
        lane_unref_locked(lane); /* the caller still holds one */
    }
    mutex_unlock(&pool.lock);
    if (!found)
        return 0;
    oa_port *port = found->port;
    mutex_lock(&port->lock);
    int last = port_unref_locked(port);
    mutex_unlock(&port->lock);
    if (last)
        port_free(port);
    free(found);
    return 1;
}
