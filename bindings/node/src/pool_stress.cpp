// The pool's hand-over at volume, without Node: a stand-in library whose
// devices answer from their own values after a short wait (some never answer
// and time out), and a main thread that plays the event loop: it waits for
// the wake-up, takes every result, checks each against the device whose task
// it was, and queues the next calls, withdrawing some while they wait.
// Built with -fsanitize=thread by scripts/test-node; exits non-zero on any
// wrong result.
//
//   pool_stress [DEVICES [THREADS [CALLS_PER_DEVICE]]]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pool.h"

namespace {

// A stand-in handle: which device it is, and whether it answers.
struct Fake {
    uint32_t index;
    bool silent;
    std::atomic<int> inside{0}; // calls in the library at once: must stay 0 or 1
};

std::atomic<long> overlaps{0};

void pause_for(const Fake *fake, unsigned salt)
{
    std::this_thread::sleep_for(std::chrono::microseconds(fake->silent ? 2000 : 20 + (salt * 37) % 200));
}

struct Entered {
    Fake *fake;
    explicit Entered(Fake *f) : fake(f)
    {
        if (fake->inside.fetch_add(1) != 0)
            overlaps++;
    }
    ~Entered() { fake->inside.fetch_sub(1); }
};

int32_t fake_create(olvadi_handle **, const char *, uint16_t, uint32_t)
{
    return 1;
}
int32_t fake_destroy(olvadi_handle *)
{
    return 0;
}
int32_t fake_version(uint32_t *out)
{
    *out = 0x201;
    return 0;
}
int32_t fake_timestamp(olvadi_handle *handle, uint32_t *first, uint32_t *second)
{
    auto *fake = reinterpret_cast<Fake *>(handle);
    Entered entered(fake);
    pause_for(fake, fake->index);
    if (fake->silent)
        return 16;
    *first = fake->index;
    *second = ~fake->index;
    return 0;
}
int32_t fake_get(olvadi_handle *handle, olvadi_value *items, uint16_t count)
{
    auto *fake = reinterpret_cast<Fake *>(handle);
    Entered entered(fake);
    pause_for(fake, items[0].id);
    if (fake->silent)
        return 16;
    for (uint16_t i = 0; i < count; i++) {
        if (items[i].length > 4)
            memset(items[i].data, int(fake->index & 0xff), items[i].length);
        else
            items[i].value = fake->index * 1000 + items[i].id;
    }
    return 0;
}
int32_t fake_set(olvadi_handle *handle, const olvadi_value *items, uint16_t, uint8_t)
{
    auto *fake = reinterpret_cast<Fake *>(handle);
    Entered entered(fake);
    pause_for(fake, items[0].id);
    return fake->silent ? 16 : 0;
}

const Library fake_library = {fake_create, fake_destroy, fake_version, fake_timestamp, fake_get, fake_set};

Mutex wake_mutex;
Cond woken;
bool wake_pending = false;
std::atomic<long> wakes{0};

void wake(void *)
{
    wakes++;
    Held held(wake_mutex);
    wake_pending = true;
    woken.signal();
}

Task *new_task(Device *device, uint32_t id, Op op)
{
    auto *task = new Task;
    task->device = device;
    task->id = id;
    task->op = op;
    if (op == OP_READ || op == OP_WRITE) {
        task->count = 2;
        task->block = static_cast<unsigned char *>(calloc(1, 2 * sizeof(olvadi_value) + 8));
        auto *records = reinterpret_cast<olvadi_value *>(task->block);
        records[0].id = id % 100;
        records[0].length = 4;
        records[1].id = 7;
        records[1].length = 8;
        records[1].data = task->block + 2 * sizeof(olvadi_value);
    }
    return task;
}

} // namespace

int main(int argc, char **argv)
{
    int devices = argc > 1 ? atoi(argv[1]) : 24;
    int threads = argc > 2 ? atoi(argv[2]) : 8;
    int calls = argc > 3 ? atoi(argv[3]) : 300;
    Pool pool;
    pool.lib = &fake_library;
    pool.limit = threads;
    pool.wake = wake;

    Fake *fakes = new Fake[devices];
    Device **list = new Device *[devices];
    int *left = new int[devices];
    uint32_t *next_id = new uint32_t[devices];
    int *inflight = new int[devices]();
    long made = 0, wrong = 0, withdrawn = 0, failed = 0, outstanding = 0;
    for (int i = 0; i < devices; i++) {
        fakes[i].index = uint32_t(i);
        fakes[i].silent = i % 6 == 5;
        list[i] = pool_device(&pool, reinterpret_cast<olvadi_handle *>(&fakes[i]));
        left[i] = fakes[i].silent ? calls / 20 : calls;
        next_id[i] = 1;
    }
    // Two calls queued per device at a time; every seventh of the second
    // withdrawn at once, while it waits behind the first.
    auto queue = [&](int i) {
        for (int k = 0; k < 2 && left[i] > 0; k++, left[i]--) {
            uint32_t id = next_id[i]++;
            Op op = id % 5 == 0 ? OP_TIMESTAMP : id % 5 == 1 ? OP_WRITE : OP_READ;
            pool_submit(&pool, new_task(list[i], id, op));
            outstanding++;
            inflight[i]++;
            if (k == 1 && id % 7 == 0) {
                if (Task *task = pool_cancel(&pool, list[i], id)) {
                    withdrawn++;
                    outstanding--;
                    inflight[i]--;
                    pool_done(&pool, task);
                }
            }
        }
    };
    for (int i = 0; i < devices; i++)
        queue(i);
    while (outstanding > 0) {
        {
            Held held(wake_mutex);
            while (!wake_pending)
                woken.wait(wake_mutex);
            wake_pending = false;
        }
        for (Task *task = pool_take(&pool); task != nullptr;) {
            Task *next = task->next;
            int i = int(reinterpret_cast<Fake *>(task->device->handle)->index);
            bool silent = fakes[i].silent;
            made++;
            outstanding--;
            inflight[i]--;
            if (silent) {
                if (task->code != 16)
                    wrong++;
                else
                    failed++;
            } else if (task->code != 0) {
                wrong++;
            } else if (task->op == OP_TIMESTAMP) {
                wrong += task->first != uint32_t(i) || task->second != ~uint32_t(i);
            } else if (task->op == OP_READ) {
                auto *records = reinterpret_cast<olvadi_value *>(task->block);
                unsigned char *bytes = static_cast<unsigned char *>(records[1].data);
                bool ok = records[0].value == uint32_t(i) * 1000 + task->id % 100;
                for (int b = 0; b < 8; b++)
                    ok = ok && bytes[b] == (i & 0xff);
                wrong += !ok;
            }
            pool_done(&pool, task);
            task = next;
        }
        // The next calls of every device with none waiting, once the batch is taken.
        for (int i = 0; i < devices; i++) {
            if (left[i] > 0 && inflight[i] == 0)
                queue(i);
        }
    }
    for (int i = 0; i < devices; i++) {
        auto *task = new Task;
        task->device = list[i];
        task->op = OP_CLOSE;
        if (pool_close(&pool, task))
            pool_done(&pool, task);
        pool_abandon(&pool, list[i]);
    }
    PoolStats s = pool_stats(&pool);
    // The threads end before the pool (on this stack) goes.
    pool_stop(&pool);
    while (pool_stats(&pool).threads > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    printf("pool_stress: %d devices on %d threads: %ld calls made, %ld withdrawn, %ld timed out, %ld wrong, "
           "%ld overlapping, %ld wake-ups; %d devices counted at the end\n",
           devices, threads, made, withdrawn, failed, wrong, overlaps.load(), wakes.load(), s.devices);
    return wrong == 0 && overlaps == 0 && s.devices == 0 ? 0 : 1;
}
