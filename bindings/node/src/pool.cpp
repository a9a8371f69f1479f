// The pool's threads and its two queues (see pool.h).
#include "pool.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#ifndef _WIN32
#include <climits>
#endif

namespace {

// Enough for the library's calls, which keep their buffers in the handle.
constexpr unsigned STACK_BYTES = 256 * 1024;

int wanted(const Pool *pool)
{
    return pool->devices < 1 ? 1 : pool->devices;
}

void line_push(Pool *pool, Device *device)
{
    device->in_line = true;
    device->next_in_line = nullptr;
    if (pool->line_tail != nullptr)
        pool->line_tail->next_in_line = device;
    else
        pool->line_head = device;
    pool->line_tail = device;
}

Device *line_pop(Pool *pool)
{
    Device *device = pool->line_head;
    pool->line_head = device->next_in_line;
    if (pool->line_head == nullptr)
        pool->line_tail = nullptr;
    device->in_line = false;
    device->next_in_line = nullptr;
    return device;
}

void line_remove(Pool *pool, Device *device)
{
    Device *before = nullptr;
    for (Device *at = pool->line_head; at != device; at = at->next_in_line)
        before = at;
    if (before != nullptr)
        before->next_in_line = device->next_in_line;
    else
        pool->line_head = device->next_in_line;
    if (pool->line_tail == device)
        pool->line_tail = before;
    device->in_line = false;
    device->next_in_line = nullptr;
}

Task *queue_pop(Device *device)
{
    Task *task = device->head;
    device->head = task->next;
    if (device->head == nullptr)
        device->tail = nullptr;
    task->next = nullptr;
    return task;
}

// Puts a task on the completion list (under the mutex); true when the list
// was empty, and the event loop is to be woken (wake_loop, after the mutex).
bool finish(Pool *pool, Task *task)
{
    task->next = nullptr;
    bool first = pool->done_head == nullptr;
    if (pool->done_tail != nullptr)
        pool->done_tail->next = task;
    else
        pool->done_head = task;
    pool->done_tail = task;
    return first;
}

void wake_loop(Pool *pool)
{
    Held held(pool->wake_mutex);
    if (!pool->stopped)
        pool->wake(pool->wake_arg);
}

// Makes one call of the library. Runs without the mutex: nothing else
// touches the task or the device's handle while the device is running.
void make(const Library *lib, Task *task)
{
    Device *device = task->device;
    auto *records = reinterpret_cast<olvadi_value *>(task->block);
    switch (task->op) {
    case OP_TIMESTAMP:
        task->code = lib->timestamp_get(device->handle, &task->first, &task->second);
        break;
    case OP_READ:
        task->code = lib->values_get(device->handle, records, task->count);
        break;
    case OP_WRITE:
        task->code = lib->values_set(device->handle, records, task->count, task->flag);
        break;
    case OP_CLOSE:
        task->code = device->destroyed ? 0 : lib->destroy(device->handle);
        if (task->code == 0)
            device->destroyed = true;
        break;
    }
}

void free_device_if_unused(Device *device)
{
    if (--device->refs == 0)
        delete device;
}

void run_thread(void *arg)
{
    auto *pool = static_cast<Pool *>(arg);
    pool->mutex.take();
    for (;;) {
        while (pool->line_head == nullptr || pool->stopping) {
            if (pool->stopping || pool->threads > wanted(pool)) {
                pool->threads--;
                pool->mutex.give();
                return;
            }
            pool->idle++;
            pool->work.wait(pool->mutex);
            pool->idle--;
            if (pool->woken > 0)
                pool->woken--;
        }
        Device *device = line_pop(pool);
        Task *task = queue_pop(device);
        device->running = true;
        bool wake = false;
        for (;;) {
            pool->mutex.give();
            if (wake)
                wake_loop(pool);
            make(pool->lib, task);
            pool->mutex.take();
            if (task->op == OP_CLOSE && task->code != 0)
                device->closing = false; // a failed close may be tried again
            wake = finish(pool, task);
            // A close queued behind this call is made at once, by this
            // thread: it waits for nothing but the device's own calls.
            if (device->head != nullptr && device->head->op == OP_CLOSE) {
                task = queue_pop(device);
                continue;
            }
            break;
        }
        device->running = false;
        if (device->head != nullptr)
            line_push(pool, device);
        if (wake) {
            pool->mutex.give();
            wake_loop(pool);
            pool->mutex.take();
        }
    }
}

// Starts one more thread; false when the system refused (start_error).
bool start_thread(Pool *pool)
{
    int error = 0;
    if (pool->starts_allowed >= 0 && pool->started >= pool->starts_allowed)
        error = EAGAIN;
    else
        error = thread_start(run_thread, pool);
    if (error != 0) {
        pool->start_error = error;
        return false;
    }
    pool->started++;
    pool->threads++;
    return true;
}

// No thread runs and none could start: every waiting call fails now, with
// nothing sent, rather than wait for a thread that will never come. A close
// among them is made here, since it needs no thread of its own.
// Under the mutex; true when the event loop is to be woken.
bool fail_waiting(Pool *pool)
{
    bool wake = false;
    while (pool->line_head != nullptr) {
        Device *device = line_pop(pool);
        while (device->head != nullptr) {
            Task *task = queue_pop(device);
            if (task->op == OP_CLOSE)
                make(pool->lib, task);
            else
                task->code = CODE_NO_THREAD;
            wake = finish(pool, task) || wake;
        }
    }
    return wake;
}

} // namespace

#ifdef _WIN32
namespace {
struct Start {
    void (*run)(void *);
    void *arg;
};
DWORD WINAPI trampoline(LPVOID p)
{
    Start start = *static_cast<Start *>(p);
    delete static_cast<Start *>(p);
    start.run(start.arg);
    return 0;
}
} // namespace

int thread_start(void (*run)(void *), void *arg)
{
    auto *start = new (std::nothrow) Start{run, arg};
    if (start == nullptr)
        return ENOMEM;
    HANDLE thread = CreateThread(nullptr, STACK_BYTES, trampoline, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        delete start;
        return EAGAIN;
    }
    CloseHandle(thread);
    return 0;
}
#else
namespace {
struct Start {
    void (*run)(void *);
    void *arg;
};
void *trampoline(void *p)
{
    Start start = *static_cast<Start *>(p);
    delete static_cast<Start *>(p);
    start.run(start.arg);
    return nullptr;
}
} // namespace

int thread_start(void (*run)(void *), void *arg)
{
    auto *start = new (std::nothrow) Start{run, arg};
    if (start == nullptr)
        return ENOMEM;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, STACK_BYTES < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : STACK_BYTES);
    pthread_t thread;
    int error = pthread_create(&thread, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (error != 0)
        delete start;
    return error;
}
#endif

Device *pool_device(Pool *pool, olvadi_handle *handle)
{
    auto *device = new (std::nothrow) Device;
    if (device == nullptr)
        return nullptr;
    device->handle = handle;
    Held held(pool->mutex);
    pool->devices++;
    return device;
}

void pool_submit(Pool *pool, Task *task)
{
    Device *device = task->device;
    bool signal = false, wake = false;
    pool->mutex.take();
    device->refs++;
    task->next = nullptr;
    if (device->tail != nullptr)
        device->tail->next = task;
    else
        device->head = task;
    device->tail = task;
    if (!device->running && !device->in_line) { // else its turn comes, or its thread takes this next
        line_push(pool, device);
        int most = pool->devices < pool->limit ? pool->devices : pool->limit;
        if (pool->idle > pool->woken) {
            pool->woken++;
            signal = true;
        } else if ((pool->threads < most || pool->threads == 0) && !start_thread(pool) && pool->threads == 0)
            wake = fail_waiting(pool);
    }
    pool->mutex.give();
    // Signalled after the mutex is given, so that the thread woken does not
    // wake only to wait for it.
    if (signal)
        pool->work.signal();
    if (wake)
        wake_loop(pool);
}

void pool_stop(Pool *pool)
{
    {
        Held held(pool->wake_mutex);
        pool->stopped = true;
    }
    Held held(pool->mutex);
    pool->stopping = true;
    pool->work.broadcast();
}

Task *pool_cancel(Pool *pool, Device *device, uint32_t id)
{
    Held held(pool->mutex);
    Task *before = nullptr;
    for (Task *task = device->head; task != nullptr; before = task, task = task->next) {
        if (task->id != id || task->op == OP_CLOSE)
            continue;
        if (before != nullptr)
            before->next = task->next;
        else
            device->head = task->next;
        if (device->tail == task)
            device->tail = before;
        task->next = nullptr;
        // A device in line has a task waiting: one left with none leaves it.
        if (device->head == nullptr && device->in_line)
            line_remove(pool, device);
        return task;
    }
    return nullptr;
}

bool pool_close(Pool *pool, Task *task)
{
    Device *device = task->device;
    Held held(pool->mutex);
    device->refs++;
    device->closing = true;
    if (device->counted) {
        device->counted = false;
        pool->devices--;
        if (pool->threads > wanted(pool))
            pool->work.broadcast(); // idle threads beyond one per device end
    }
    if (!device->running && device->head == nullptr) {
        pool->mutex.give();
        make(pool->lib, task);
        pool->mutex.take();
        if (task->code != 0)
            device->closing = false;
        return true;
    }
    task->next = nullptr;
    if (device->tail != nullptr)
        device->tail->next = task;
    else
        device->head = task;
    device->tail = task;
    return false;
}

Task *pool_take(Pool *pool)
{
    Held held(pool->mutex);
    Task *list = pool->done_head;
    pool->done_head = pool->done_tail = nullptr;
    return list;
}

void pool_done(Pool *pool, Task *task)
{
    std::free(task->block);
    Device *device = task->device;
    delete task;
    Held held(pool->mutex);
    free_device_if_unused(device);
}

void pool_abandon(Pool *pool, Device *device)
{
    bool open;
    {
        Held held(pool->mutex);
        open = !device->closing;
    }
    if (open) {
        auto *task = new (std::nothrow) Task;
        if (task != nullptr) {
            task->device = device;
            task->op = OP_CLOSE;
            if (pool_close(pool, task))
                pool_done(pool, task);
        }
    }
    Held held(pool->mutex);
    free_device_if_unused(device);
}

PoolStats pool_stats(Pool *pool)
{
    Held held(pool->mutex);
    int waiting = 0;
    for (Device *device = pool->line_head; device != nullptr; device = device->next_in_line)
        for (Task *task = device->head; task != nullptr; task = task->next)
            waiting++;
    return PoolStats{pool->threads, pool->idle, pool->devices, waiting};
}
