/*
 * A host built as a Visual Studio program would be, but without Visual
 * Studio: for the MSVC ABI (clang --target=x86_64-pc-windows-msvc), linked by
 * lld-link against olvadi.lib and kernel32 only, with no C runtime at all
 * (-ffreestanding: clang's own stdint.h; its own entry point; kernel32 for
 * output). It goes through the library's whole life against a device and
 * checks every result, printing each step.
 *
 *   msvc_host ADDRESS PORT      exit status 0 when every step gave what it should
 */
#include <olvadi.h>
#include <stdint.h>

/* kernel32, declared here: there are no Windows headers either. */
typedef void *HANDLE;
#define STD_OUTPUT_HANDLE ((uint32_t)-11)
__declspec(dllimport) HANDLE GetStdHandle(uint32_t which);
__declspec(dllimport) int WriteFile(HANDLE file, const void *bytes, uint32_t count, uint32_t *written,
                                    void *overlapped);
__declspec(dllimport) __declspec(noreturn) void ExitProcess(uint32_t code);
__declspec(dllimport) const char *GetCommandLineA(void);

/* The code generator may call these even in freestanding code; without a C
 * runtime they are here. volatile keeps it from turning them into calls to
 * themselves. */
void *memset(void *to, int byte, unsigned long long count)
{
    volatile unsigned char *p = to;
    while (count--)
        *p++ = (unsigned char)byte;
    return to;
}

void *memcpy(void *to, const void *from, unsigned long long count)
{
    volatile unsigned char *p = to;
    const unsigned char *q = from;
    while (count--)
        *p++ = *q++;
    return to;
}

/* One line of output at a time, each starting "msvc-abi host: ". */
static char line[256];
static uint32_t used;

static void put(const char *text)
{
    while (*text && used < sizeof line - 1)
        line[used++] = *text++;
}

static void put_unsigned(uint32_t n)
{
    char digits[10];
    int count = 0;
    do {
        digits[count++] = (char)('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0 && used < sizeof line - 1)
        line[used++] = digits[--count];
}

static void put_hex_digits(uint32_t n, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        if (used < sizeof line - 1)
            line[used++] = "0123456789abcdef"[(n >> shift) & 0xF];
}

static void put_hex(uint32_t n, int digits)
{
    put("0x");
    put_hex_digits(n, digits);
}

static void begin(const char *text)
{
    put("msvc-abi host: ");
    put(text);
}

static void end_line(void)
{
    line[used++] = '\n';
    uint32_t written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, used, &written, 0);
    used = 0;
}

static int failures;

/* Ends a line that states a result, marking and counting a wrong one. */
static int verdict(int ok)
{
    if (!ok) {
        put("  <- FAILED");
        ++failures;
    }
    end_line();
    return ok;
}

/* "WHAT -> RC (TEXT)"; true when RC is WANT. */
static int step(const char *what, int32_t rc, int32_t want)
{
    begin(what);
    put(" -> ");
    put_unsigned((uint32_t)rc);
    put(" (");
    put(olvadi_result_text(rc));
    put(")");
    return verdict(rc == want);
}

/* "    VERB 0x000000ID [LENGTH] = VALUE" */
static void put_item(const char *verb, const olvadi_value *item)
{
    begin("    ");
    put(verb);
    put(" ");
    put_hex(item->id, 8);
    put(" [");
    put_unsigned(item->length);
    put("] = ");
    if (item->length <= 4) {
        put_hex(item->value, item->length * 2);
    } else {
        const uint8_t *bytes = item->data;
        for (uint32_t i = 0; i < item->length; ++i)
            put_hex_digits(bytes[i], 2);
    }
}

static int same_item(const olvadi_value *a, const olvadi_value *b)
{
    if (a->id != b->id || a->length != b->length)
        return 0;
    if (a->length <= 4)
        return a->value == b->value;
    const uint8_t *x = a->data;
    const uint8_t *y = b->data;
    for (uint32_t i = 0; i < a->length; ++i)
        if (x[i] != y[i])
            return 0;
    return 1;
}

/* The command line as Windows gives it: the program (quoted or not), then
 * the arguments separated by blanks. */
static const char *next_argument(const char *at, char *out, uint32_t size)
{
    while (*at == ' ' || *at == '\t')
        ++at;
    uint32_t n = 0;
    while (*at && *at != ' ' && *at != '\t') {
        if (n + 1 < size)
            out[n++] = *at;
        ++at;
    }
    out[n] = 0;
    return at;
}

static int parse_port(const char *text, uint16_t *port)
{
    uint32_t n = 0;
    if (*text == 0)
        return 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9' || n > 6553)
            return 0;
        n = n * 10 + (uint32_t)(*text - '0');
    }
    if (n == 0 || n > 65535)
        return 0;
    *port = (uint16_t)n;
    return 1;
}

static void set_item(olvadi_value *item, uint32_t id, uint16_t length, uint32_t value, void *data)
{
    item->id = id;
    item->length = length;
    if (length <= 4)
        item->value = value;
    else
        item->data = data;
}

static void exchanges(olvadi_handle *device)
{
    /* Written with acknowledgement, then read back with a value the device
     * already held (the values file gives 0x11 the value 123456). */
    uint8_t block[8], block_back[8];
    for (int i = 0; i < 8; ++i) {
        block[i] = (uint8_t)(0xA0 + i);
        block_back[i] = 0;
    }
    olvadi_value written[3], back[4];
    set_item(&written[0], 0x40, 2, 0xBEEF, 0);
    set_item(&written[1], 0x41, 4, 0x12345678, 0);
    set_item(&written[2], 0x42, 8, 0, block);
    for (int i = 0; i < 3; ++i) {
        put_item("writing", &written[i]);
        end_line();
    }
    if (!step("olvadi_values_set, acknowledged", olvadi_values_set(device, written, 3, 1), OLVADI_OK))
        return;

    set_item(&back[0], 0x40, 2, 0, 0);
    set_item(&back[1], 0x41, 4, 0, 0);
    set_item(&back[2], 0x42, 8, 0, block_back);
    set_item(&back[3], 0x11, 4, 0, 0);
    if (!step("olvadi_values_get", olvadi_values_get(device, back, 4), OLVADI_OK))
        return;
    for (int i = 0; i < 3; ++i) {
        put_item("read", &back[i]);
        put(same_item(&back[i], &written[i]) ? ", as written" : ", not what was written");
        verdict(same_item(&back[i], &written[i]));
    }
    put_item("read", &back[3]);
    put(", the device's own value");
    verdict(back[3].value == 123456);

    /* Without acknowledgement: the next read still sees it. */
    set_item(&written[0], 0x40, 2, 0x1234, 0);
    put_item("writing", &written[0]);
    end_line();
    if (!step("olvadi_values_set, no acknowledgement", olvadi_values_set(device, written, 1, 0), OLVADI_OK))
        return;
    set_item(&back[0], 0x40, 2, 0, 0);
    if (!step("olvadi_values_get", olvadi_values_get(device, back, 1), OLVADI_OK))
        return;
    put_item("read", &back[0]);
    verdict(back[0].value == 0x1234);

    uint32_t seconds = 0, microseconds = 0;
    if (step("olvadi_timestamp_get", olvadi_timestamp_get(device, &seconds, &microseconds), OLVADI_OK)) {
        begin("    timestamp ");
        put_unsigned(seconds);
        put(" s ");
        put_unsigned(microseconds);
        put(" us");
        verdict(microseconds < 1000000);
    }
}

static int run(void)
{
    const char *at = GetCommandLineA();
    if (*at == '"') {
        for (++at; *at && *at != '"'; ++at) {
        }
        if (*at == '"')
            ++at;
    } else {
        while (*at && *at != ' ' && *at != '\t')
            ++at;
    }
    char address[32], port_text[16], extra[4];
    at = next_argument(at, address, sizeof address);
    at = next_argument(at, port_text, sizeof port_text);
    next_argument(at, extra, sizeof extra);
    uint16_t port = 0;
    if (address[0] == 0 || !parse_port(port_text, &port) || extra[0] != 0) {
        put("usage: msvc_host ADDRESS PORT");
        end_line();
        return 64;
    }

    uint32_t version = 0;
    if (step("olvadi_version_get", olvadi_version_get(&version), OLVADI_OK)) {
        begin("    version ");
        put_unsigned(version >> 8);
        put(".");
        put_unsigned(version & 0xFF);
        put(" (");
        put_hex(version, 4);
        put(")");
        verdict(version == OLVADI_VERSION);
    }
    step("olvadi_version_get(NULL)", olvadi_version_get(0), OLVADI_ERR_ARGUMENT);

    olvadi_handle *device = 0;
    step("olvadi_create(\"not-an-address\")", olvadi_create(&device, "not-an-address", port, 100),
         OLVADI_ERR_ARGUMENT);
    begin("device ");
    put(address);
    put(":");
    put_unsigned(port);
    end_line();
    if (step("olvadi_create, timeout 2000 ms", olvadi_create(&device, address, port, 2000), OLVADI_OK)) {
        exchanges(device);
        step("olvadi_destroy", olvadi_destroy(device), OLVADI_OK);
    }
    return 0;
}

void start(void)
{
    int status = run();
    if (status == 0) {
        begin("");
        if (failures == 0) {
            put("every step passed");
        } else {
            put_unsigned((uint32_t)failures);
            put(" step(s) FAILED");
            status = 1;
        }
        end_line();
    }
    ExitProcess((uint32_t)status);
}
