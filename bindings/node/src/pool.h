// The threads on which the library's blocking calls wait, and the queues
// between them and the event loop.
//
// A call is a Task: its operands, its records and its result live in the
// task alone, from the moment it is queued until the event loop has taken
// its result, so a result can only ever be its own call's. Each device keeps
// its tasks in order and has at most one of them in the library at a time;
// devices with a task waiting stand in one line (`ready`) that the threads
// take from. A thread that has made a call puts the task on the completion
// list and wakes the event loop only when that list was empty: one wake-up,
// however many results wait by the time the loop looks.
//
// Threads are started when a call finds none idle, up to one per open
// device and at most `limit`; beyond that, calls wait in line. A thread
// with nothing to do ends once there are more threads than open devices
// (at least one stays).
#pragma once
#include <cstdint>

#include "library.h"
#include "threads.h"

enum Op : uint8_t { OP_TIMESTAMP = 1, OP_READ = 2, OP_WRITE = 3, OP_CLOSE = 4 };

// A task's code when no thread of the pool could start to make it: the call
// was not made.
constexpr int32_t CODE_NO_THREAD = -1;

struct Device;

struct Task {
    Task *next = nullptr;
    Device *device = nullptr;
    uint32_t id = 0; // the caller's name for it, for cancel()
    Op op = OP_READ;
    uint8_t flag = 0; // a write's wait_for_reply
    uint16_t count = 0;
    unsigned char *block = nullptr; // count records, then the long values' bytes
    int32_t code = 0;
    uint32_t first = 0, second = 0; // a timestamp's words
    void *user = nullptr;           // the caller's (the promise to settle)
};

struct Device {
    olvadi_handle *handle = nullptr;
    Task *head = nullptr, *tail = nullptr; // waiting, in order
    bool running = false;                  // one of its tasks is in the library
    bool in_line = false;
    Device *next_in_line = nullptr;
    bool counted = true;  // among the pool's open devices
    bool closing = false; // a close is queued or made (and did not fail)
    bool destroyed = false;
    int refs = 1; // its owner's, and one per task not yet delivered
};

struct Pool {
    const Library *lib = nullptr;
    int limit = 64;
    // Called, from any thread and never under `mutex`, when results wait;
    // not once `stopping` is set (wake_mutex orders the two).
    void (*wake)(void *) = nullptr;
    void *wake_arg = nullptr;
    // A fault for tests: thread starts beyond this many fail (-1: none do).
    int starts_allowed = -1;

    Mutex mutex;
    Cond work;
    Device *line_head = nullptr, *line_tail = nullptr;
    Task *done_head = nullptr, *done_tail = nullptr;
    int threads = 0, idle = 0, devices = 0, started = 0;
    // Idle threads signalled and not yet awake: each takes one device from
    // the line, so a call counts only the idle threads beyond these.
    int woken = 0;
    int start_error = 0; // the system's error of the last failed start
    bool stopping = false;
    Mutex wake_mutex;
    bool stopped = false; // under wake_mutex: no more wake-ups
};

// The pool's owner goes: idle threads end, busy ones after their call, and
// no wake-up comes after this returns.
void pool_stop(Pool *pool);

// A device opened: counted, with nothing queued.
Device *pool_device(Pool *pool, olvadi_handle *handle);

// Queues a task (task->device set). When no thread runs and none can start,
// every waiting task is failed with CODE_NO_THREAD (the pool's start_error
// says why) and the event loop is woken for them.
void pool_submit(Pool *pool, Task *task);

// The task `id` of `device`, taken out of line when it is still waiting:
// handed back (never made, the caller settles and frees it with pool_done),
// or nullptr when it is in the library or done already.
Task *pool_cancel(Pool *pool, Device *device, uint32_t id);

// Closes a device after its waiting tasks: `task` (op OP_CLOSE) is made at
// once on this thread when the device has nothing in the library and nothing
// waiting (true: its code is set), else queued behind them (false) and made
// by the thread that ends the device's last task. Either way the device stops
// being counted (a failed close too): the caller may try again.
bool pool_close(Pool *pool, Task *task);

// The results waiting, in the order the calls ended; the caller delivers
// them and then hands each to pool_done.
Task *pool_take(Pool *pool);
void pool_done(Pool *pool, Task *task);

// The device's owner lets go of it: closed after its calls unless a close
// is queued or made already; the last reference frees it.
void pool_abandon(Pool *pool, Device *device);

// Figures for tests.
struct PoolStats {
    int threads, idle, devices, waiting;
};
PoolStats pool_stats(Pool *pool);
