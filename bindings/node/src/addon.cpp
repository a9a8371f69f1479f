// The package's native part over Node-API: the library's calls made on the
// pool's threads (pool.h), their results turned into JavaScript values on the
// event loop, woken once for however many wait. lib/native.js says what each
// export takes and gives.
#define NAPI_VERSION 8
#include <node_api.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "library.h"
#include "pool.h"

namespace {

constexpr int32_t CODE_SOCKET = 14;

struct State {
    Library lib{};
    Pool pool;
    napi_threadsafe_function tsfn = nullptr;
    napi_env env = nullptr;
    long pending = 0;                // calls not yet settled; while any are, the process stays
    double wakeups = 0, results = 0; // the event loop's wake-ups with results, and those results
};

// A fault for tests (OLVADI_NODE_FAULT_DESTROYS=N): the first N closes fail
// with code 14 before the library is called, as a close whose socket the
// system failed to close; the handle stays, so a second close succeeds.
int destroys_to_fail = 0;
int32_t (*real_destroy)(olvadi_handle *) = nullptr;
Mutex fault_mutex;

int32_t destroy_with_faults(olvadi_handle *handle)
{
    {
        Held held(fault_mutex);
        if (destroys_to_fail > 0) {
            destroys_to_fail--;
            return CODE_SOCKET;
        }
    }
    return real_destroy(handle);
}

int env_number(const char *name, int otherwise)
{
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0')
        return otherwise;
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    return (*end == '\0' && n >= 0 && n < 1000000) ? static_cast<int>(n) : otherwise;
}

State *state_of(napi_env env)
{
    void *data = nullptr;
    napi_get_instance_data(env, &data);
    return static_cast<State *>(data);
}

napi_value undefined(napi_env env)
{
    napi_value v;
    napi_get_undefined(env, &v);
    return v;
}

napi_value number(napi_env env, double n)
{
    napi_value v;
    napi_create_double(env, n, &v);
    return v;
}

napi_value string(napi_env env, const char *text)
{
    napi_value v;
    napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &v);
    return v;
}

napi_value fail(napi_env env, const char *message)
{
    napi_throw_error(env, nullptr, message);
    return nullptr;
}

uint32_t u32(napi_env env, napi_value v)
{
    uint32_t n = 0;
    napi_get_value_uint32(env, v, &n);
    return n;
}

template <size_t N>
bool args(napi_env env, napi_callback_info info, napi_value (&argv)[N])
{
    size_t argc = N;
    if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < N) {
        napi_throw_type_error(env, nullptr, "olvadi: the native part was called with too few arguments");
        return false;
    }
    return true;
}

void keep_alive(State *state, long change)
{
    long before = state->pending;
    state->pending += change;
    if (before == 0 && state->pending > 0)
        napi_ref_threadsafe_function(state->env, state->tsfn);
    else if (before > 0 && state->pending == 0)
        napi_unref_threadsafe_function(state->env, state->tsfn);
}

// The JavaScript value of a finished call: its values (a read), its words
// (a timestamp), undefined (a write) or 0 (a close); a failure's code as a
// number; a string when the call was never made for want of a thread.
napi_value result_of(napi_env env, State *state, Task *task)
{
    if (task->code == CODE_NO_THREAD) {
        char text[200];
        snprintf(text, sizeof text, "olvadi: no thread of the pool could start (%s); the call was not made",
                 strerror(state->pool.start_error));
        return string(env, text);
    }
    if (task->code != 0 || task->op == OP_CLOSE)
        return number(env, task->code);
    if (task->op == OP_WRITE)
        return undefined(env);
    if (task->op == OP_TIMESTAMP) {
        napi_value object;
        napi_create_object(env, &object);
        napi_set_named_property(env, object, "first", number(env, task->first));
        napi_set_named_property(env, object, "second", number(env, task->second));
        return object;
    }
    auto *records = reinterpret_cast<const olvadi_value *>(task->block);
    napi_value array;
    napi_create_array_with_length(env, task->count, &array);
    for (uint32_t i = 0; i < task->count; i++) {
        const olvadi_value &record = records[i];
        napi_value value;
        if (record.length > 4)
            napi_create_buffer_copy(env, record.length, record.data, nullptr, &value);
        else
            napi_create_uint32(env, record.value, &value);
        napi_set_element(env, array, i, value);
    }
    return array;
}

void settle(napi_env env, State *state, Task *task)
{
    if (task->user != nullptr) {
        napi_handle_scope scope;
        napi_open_handle_scope(env, &scope);
        napi_resolve_deferred(env, static_cast<napi_deferred>(task->user), result_of(env, state, task));
        napi_close_handle_scope(env, scope);
        keep_alive(state, -1);
    }
    pool_done(&state->pool, task);
}

// On the event loop, once per wake-up: every result waiting.
void deliver(napi_env env, napi_value, void *context, void *)
{
    if (env == nullptr)
        return; // the environment is going away
    auto *state = static_cast<State *>(context);
    Task *task = pool_take(&state->pool);
    if (task != nullptr)
        state->wakeups++;
    while (task != nullptr) {
        state->results++;
        Task *next = task->next;
        settle(env, state, task);
        task = next;
    }
}

void wake(void *arg)
{
    auto *state = static_cast<State *>(arg);
    napi_call_threadsafe_function(state->tsfn, nullptr, napi_tsfn_nonblocking);
}

// The environment ends: idle threads end, busy ones after their call; their
// results go nowhere. The state stays, for threads still in the library.
void cleanup(void *arg)
{
    pool_stop(&static_cast<State *>(arg)->pool);
}

// load(path): null, or why the library cannot be used.
napi_value load(napi_env env, napi_callback_info info)
{
    napi_value argv[1];
    if (!args(env, info, argv))
        return nullptr;
    if (state_of(env) != nullptr)
        return fail(env, "olvadi: the native part is loaded already");
    size_t length = 0;
    napi_get_value_string_utf8(env, argv[0], nullptr, 0, &length);
    char *path = new char[length + 1];
    napi_get_value_string_utf8(env, argv[0], path, length + 1, &length);
    auto *state = new State;
    char why[512] = "";
    bool loaded = library_load(path, &state->lib, why, sizeof why);
    delete[] path;
    if (!loaded) {
        delete state;
        return string(env, why);
    }
    {
        Held held(fault_mutex);
        destroys_to_fail = env_number("OLVADI_NODE_FAULT_DESTROYS", 0);
        real_destroy = state->lib.destroy;
    }
    if (destroys_to_fail > 0)
        state->lib.destroy = destroy_with_faults;
    state->env = env;
    state->pool.lib = &state->lib;
    state->pool.wake = wake;
    state->pool.wake_arg = state;
    // A fault for tests (OLVADI_NODE_FAULT_THREAD_STARTS=N): thread starts
    // beyond the first N fail as the system's would for want of resources.
    state->pool.starts_allowed = env_number("OLVADI_NODE_FAULT_THREAD_STARTS", -1);
    napi_value name = string(env, "olvadi");
    if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, state, deliver,
                                        &state->tsfn) != napi_ok) {
        delete state;
        return fail(env, "olvadi: the native part could not set up its wake-up");
    }
    napi_unref_threadsafe_function(env, state->tsfn);
    // Added after the thread-safe function's own, so run before it.
    napi_add_env_cleanup_hook(env, cleanup, state);
    napi_set_instance_data(env, state, nullptr, nullptr);
    return nullptr;
}

State *loaded(napi_env env)
{
    State *state = state_of(env);
    if (state == nullptr)
        napi_throw_error(env, nullptr, "olvadi: the native part's library is not loaded");
    return state;
}

// limit(n): the most threads, from OLVADI_THREADS (lib/pool.js).
napi_value limit(napi_env env, napi_callback_info info)
{
    napi_value argv[1];
    State *state = args(env, info, argv) ? loaded(env) : nullptr;
    if (state == nullptr)
        return nullptr;
    Held held(state->pool.mutex);
    state->pool.limit = static_cast<int>(u32(env, argv[0]));
    return nullptr;
}

// version(): [code, value].
napi_value version(napi_env env, napi_callback_info)
{
    State *state = loaded(env);
    if (state == nullptr)
        return nullptr;
    uint32_t value = 0;
    int32_t code = state->lib.version_get(&value);
    napi_value pair;
    napi_create_array_with_length(env, 2, &pair);
    napi_set_element(env, pair, 0, number(env, code));
    napi_set_element(env, pair, 1, number(env, value));
    return pair;
}

void abandon(napi_env env, void *data, void *)
{
    State *state = state_of(env);
    if (state != nullptr)
        pool_abandon(&state->pool, static_cast<Device *>(data));
}

// open(address, port, timeoutMs): the device (an external), or the code.
napi_value open(napi_env env, napi_callback_info info)
{
    napi_value argv[3];
    State *state = args(env, info, argv) ? loaded(env) : nullptr;
    if (state == nullptr)
        return nullptr;
    char address[64];
    size_t length = 0;
    if (napi_get_value_string_utf8(env, argv[0], address, sizeof address, &length) != napi_ok ||
        length + 1 >= sizeof address)
        return number(env, 1); // longer than any dotted-decimal address: the library's own answer
    olvadi_handle *handle = nullptr;
    int32_t code = state->lib.create(&handle, address, static_cast<uint16_t>(u32(env, argv[1])), u32(env, argv[2]));
    if (code != 0)
        return number(env, code);
    Device *device = pool_device(&state->pool, handle);
    if (device == nullptr) {
        state->lib.destroy(handle);
        return number(env, 6);
    }
    napi_value external;
    napi_create_external(env, device, abandon, nullptr, &external);
    return external;
}

Device *device_of(napi_env env, napi_value v)
{
    void *data = nullptr;
    napi_get_value_external(env, v, &data);
    return static_cast<Device *>(data);
}

// submit(device, op, block, count, flag, id): a promise of the call's result
// (see result_of). `block` holds `count` records whose long items carry, in
// place of a pointer, their bytes' offset in the block; it is copied.
napi_value submit(napi_env env, napi_callback_info info)
{
    napi_value argv[6];
    State *state = args(env, info, argv) ? loaded(env) : nullptr;
    if (state == nullptr)
        return nullptr;
    auto *task = new (std::nothrow) Task;
    if (task == nullptr)
        return fail(env, "olvadi: out of memory");
    task->device = device_of(env, argv[0]);
    task->op = static_cast<Op>(u32(env, argv[1]));
    task->count = static_cast<uint16_t>(u32(env, argv[3]));
    task->flag = static_cast<uint8_t>(u32(env, argv[4]));
    task->id = u32(env, argv[5]);
    napi_valuetype type;
    napi_typeof(env, argv[2], &type);
    if (type != napi_null && type != napi_undefined) {
        napi_typedarray_type kind;
        size_t size = 0;
        void *data = nullptr;
        if (napi_get_typedarray_info(env, argv[2], &kind, &size, &data, nullptr, nullptr) != napi_ok ||
            kind != napi_uint8_array || size < size_t(task->count) * sizeof(olvadi_value)) {
            delete task;
            return fail(env, "olvadi: the native part was given a malformed block");
        }
        task->block = static_cast<unsigned char *>(malloc(size == 0 ? 1 : size));
        if (task->block == nullptr) {
            delete task;
            return fail(env, "olvadi: out of memory");
        }
        memcpy(task->block, data, size);
        auto *records = reinterpret_cast<olvadi_value *>(task->block);
        for (uint32_t i = 0; i < task->count; i++) {
            if (records[i].length <= 4)
                continue;
            uint32_t offset = records[i].value;
            if (offset > size || records[i].length > size - offset) {
                free(task->block);
                delete task;
                return fail(env, "olvadi: the native part was given a malformed block");
            }
            records[i].data = task->block + offset;
        }
    }
    napi_deferred deferred;
    napi_value promise;
    napi_create_promise(env, &deferred, &promise);
    task->user = deferred;
    keep_alive(state, 1);
    pool_submit(&state->pool, task);
    return promise;
}

// cancel(device, id, reason): true when the call was still waiting, taken
// out of line (nothing sent) and rejected with `reason`.
napi_value cancel(napi_env env, napi_callback_info info)
{
    napi_value argv[3];
    State *state = args(env, info, argv) ? loaded(env) : nullptr;
    if (state == nullptr)
        return nullptr;
    Task *task = pool_cancel(&state->pool, device_of(env, argv[0]), u32(env, argv[1]));
    if (task != nullptr) {
        napi_reject_deferred(env, static_cast<napi_deferred>(task->user), argv[2]);
        keep_alive(state, -1);
        pool_done(&state->pool, task);
    }
    napi_value answer;
    napi_get_boolean(env, task != nullptr, &answer);
    return answer;
}

// close(device): the code when the close was made at once, else a promise
// of it, settled after the device's waiting calls.
napi_value close(napi_env env, napi_callback_info info)
{
    napi_value argv[1];
    State *state = args(env, info, argv) ? loaded(env) : nullptr;
    if (state == nullptr)
        return nullptr;
    auto *task = new (std::nothrow) Task;
    if (task == nullptr)
        return fail(env, "olvadi: out of memory");
    task->device = device_of(env, argv[0]);
    task->op = OP_CLOSE;
    napi_deferred deferred;
    napi_value promise;
    napi_create_promise(env, &deferred, &promise);
    task->user = deferred;
    keep_alive(state, 1);
    if (!pool_close(&state->pool, task))
        return promise;
    int32_t code = task->code;
    settle(env, state, task);
    return number(env, code);
}

// stats(): the pool's figures, for tests.
napi_value stats(napi_env env, napi_callback_info)
{
    State *state = loaded(env);
    if (state == nullptr)
        return nullptr;
    PoolStats figures = pool_stats(&state->pool);
    napi_value object;
    napi_create_object(env, &object);
    napi_set_named_property(env, object, "threads", number(env, figures.threads));
    napi_set_named_property(env, object, "idle", number(env, figures.idle));
    napi_set_named_property(env, object, "devices", number(env, figures.devices));
    napi_set_named_property(env, object, "waiting", number(env, figures.waiting));
    napi_set_named_property(env, object, "wakeups", number(env, state->wakeups));
    napi_set_named_property(env, object, "results", number(env, state->results));
    return object;
}

napi_value init(napi_env env, napi_value exports)
{
    const napi_property_descriptor properties[] = {
        {"load", nullptr, load, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"limit", nullptr, limit, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"version", nullptr, version, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"open", nullptr, open, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"submit", nullptr, submit, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"cancel", nullptr, cancel, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"close", nullptr, close, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"stats", nullptr, stats, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
    };
    napi_define_properties(env, exports, sizeof properties / sizeof properties[0], properties);
    return exports;
}

} // namespace

NAPI_MODULE_INIT()
{
    return init(env, exports);
}
