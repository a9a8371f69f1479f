/*
 * A host program using only the public header: reads a device's timestamp,
 * reads a few values, writes values with and without acknowledgement and
 * reads them back.
 *
 *   read_write [ADDRESS [PORT]]      default 127.0.0.2 5020
 */
#include <olvadi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Gives 1 for OLVADI_OK and 0 for any other code, so a call can sit inside an `if` or be folded
// into `ok` with `&=`.
static int report(const char *what, int32_t rc)
{
    printf("%-40s -> %d (%s)\n", what, (int)rc, olvadi_result_text(rc));
    return rc == OLVADI_OK;
}

static void print_bytes(const char *label, const uint8_t *bytes, size_t n)
{
    printf("    %s =", label);
    for (size_t i = 0; i < n; ++i)
        printf(" %02X", bytes[i]);
    printf("\n");
}

int main(int argc, char **argv)
{
    const char *address = argc > 1 ? argv[1] : "127.0.0.2";
    // Kept as unsigned long so that the range check sees the whole number: 70000 cast to uint16_t
    // first would pass as 4464. Text without leading digits parses as 0 and is refused too.
    unsigned long port = argc > 2 ? strtoul(argv[2], NULL, 10) : 5020;
    if (argc > 3 || port == 0 || port > 65535) {
        fprintf(stderr, "usage: read_write [ADDRESS [PORT]]\n");
        return 64;
    }

    uint32_t version = 0;
    olvadi_version_get(&version);
    // The low byte is the second number and the bits above it the first: 0x0102 prints as 1.2.
    printf("olvadi %u.%u, device %s:%lu\n", (unsigned)(version >> 8), (unsigned)(version & 0xFF), address, port);

    olvadi_handle *device = NULL;
    // Every later call needs the handle, so this failure ends the program; later ones only clear
    // `ok` and let the remaining steps run.
    if (!report("olvadi_create", olvadi_create(&device, address, (uint16_t)port, 500)))
        return 1;

    int ok = 1;
    uint32_t first = 0, second = 0; // the two words, in reply order
    if (report("olvadi_timestamp_get", olvadi_timestamp_get(device, &first, &second)))
        printf("    timestamp = %u %u\n", (unsigned)first, (unsigned)second);
    else
        ok = 0;

    /* Integers of up to 4 bytes travel in `value`; longer values in a buffer. */
    uint8_t block[8];
    olvadi_value items[3];
    memset(items, 0, sizeof items);
    items[0].id = 0x10;
    items[0].length = 2;
    items[1].id = 0x11;
    items[1].length = 4;
    items[2].id = 0x20;
    items[2].length = sizeof block;
    // The read puts the bytes straight into `block`, which must therefore outlive each call that
    // uses `items`.
    items[2].data = block;
    if (report("olvadi_values_get (3 values)", olvadi_values_get(device, items, 3))) {
        printf("    0x10 = 0x%04X\n    0x11 = 0x%08X\n", (unsigned)items[0].value, (unsigned)items[1].value);
        print_bytes("0x20", block, sizeof block);
    } else {
        ok = 0;
    }

    uint8_t written_block[8] = {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x11, 0x22, 0x33};
    olvadi_value writes[2];
    memset(writes, 0, sizeof writes);
    writes[0].id = 0x10;
    writes[0].length = 2;
    writes[0].value = 0xBEEF;
    writes[1].id = 0x20;
    writes[1].length = sizeof written_block;
    writes[1].data = written_block;
    ok &= report("olvadi_values_set (acknowledged)", olvadi_values_set(device, writes, 2, 1));

    olvadi_value unacked;
    memset(&unacked, 0, sizeof unacked);
    unacked.id = 0x11;
    unacked.length = 4;
    unacked.value = 0x12345678;
    // With no reply to wait for, success here doesn't show that the device stored the value; the
    // read below does.
    ok &= report("olvadi_values_set (no acknowledgement)", olvadi_values_set(device, &unacked, 1, 0));

    // Clears the bytes of the first read, so that a match can only come from the second. `items`
    // still holds its ids, lengths and buffer pointer and is used again as it is.
    memset(block, 0, sizeof block);
    if (report("olvadi_values_get (read back)", olvadi_values_get(device, items, 3))) {
        printf("    0x10 = 0x%04X\n    0x11 = 0x%08X\n", (unsigned)items[0].value, (unsigned)items[1].value);
        print_bytes("0x20", block, sizeof block);
        if (items[0].value != 0xBEEF || items[1].value != 0x12345678 || memcmp(block, written_block, 8) != 0) {
            printf("    read back differs from what was written\n");
            ok = 0;
        }
    } else {
        ok = 0;
    }

    ok &= report("olvadi_destroy", olvadi_destroy(device));
    return ok ? 0 : 1;
}
